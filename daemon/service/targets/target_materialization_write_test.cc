// MaterializeIntoTarget's write road over the daemon's own region registry and a scripted store
// engine: the answer of a write, the check of the written bytes, and what a failed or unverified
// write does to the caller's regions.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/testing/fake_remote_tensor_reader.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/service/targets/target_materialization_write_progressive.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/testing/fake_remote_tensor_reader.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/core/worker_identity.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using common::otel::testing::attribute_string;
using common::otel::testing::process_recording_meter_provider;
using daemon::testing::DeviceBuffer;
using store::runtime::ingestion::TargetMaterializationResult;
using store::runtime::ingestion::TargetStorageSet;

// A local caller the kernel vouches for as this process: its pid is the caller's.
constexpr char kWritePeer[] = "inproc:target-writes";
constexpr char kWriteTotal[] = "mw_store_materialize_into_target_total";
constexpr char kWriteIndex[] = R"({"a": [0, 32, [8], [1], "torch.float32", 0],
                              "b": [32, 32, [8], [1], "torch.float32", 0]})";
constexpr uint64_t kWriteBytes = 64;

// The store engine as the write road reaches it: the index of every artifact, and a write that
// copies `content` into the target storages in order, then fails as scripted (a DataLoss after
// the copy, anything else before it).
class ScriptedTargetEngine final : public ITargetWriteStore,
                                   public IReplicaRequestStore,
                                   public progressive_target::IProgressiveSourceWrites {
 public:
  std::string content;
  std::string index = kWriteIndex;  // of every artifact
  uint8_t source_kind = 1;
  absl::Status failure;
  absl::Status index_failure;  // of every canonical index lookup
  int writes = 0;
  int64_t last_budget_ms = -1;  // of the last write, plain or mapped
  std::optional<store::loading::MaterializeHints> last_hints;  // of the last plain write
  bool last_read_a_directory = false;  // the last plain write's hints named a disk record

  absl::StatusOr<TargetMaterializationResult> materialize_into_target(
      const store::DeviceKey& device, const TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource>) override {
    ++writes;
    EXPECT_EQ(device.kind, store::DeviceKey::Kind::kGpu);
    EXPECT_EQ(canonical_index_json, index);
    EXPECT_EQ(index_generation, canonical_index_generation(index));
    EXPECT_EQ(storages.total_size, kWriteBytes);
    EXPECT_GT(hints.request_budget_ms, 0);
    last_budget_ms = hints.request_budget_ms;
    last_hints = hints;
    last_read_a_directory = hints.resolved_disk.has_value() || hints.source_index_json.has_value();
    if (!failure.ok() && !absl::IsDataLoss(failure)) return failure;
    uint64_t at = 0;
    for (const store::TargetStorageBinding& binding : storages.storages) {
      const uint64_t n = std::min<uint64_t>(binding.length, content.size() - at);
      std::memcpy(reinterpret_cast<void*>(binding.base_ptr), content.data() + at, n);
      at += n;
    }
    if (!failure.ok()) return failure;
    TargetMaterializationResult result;
    result.source_kind = source_kind;
    result.total_bytes = storages.total_size;
    result.selected_source_replica_id = source_kind == 2 ? "replica-7" : "";
    return result;
  }

  // The mapped write records the plan it got and fails as scripted (writes nothing).
  std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan> mapped_plan;
  absl::Status mapped_failure;
  std::optional<store::loading::MaterializeHints> mapped_hints;
  std::optional<store::loading::DiskSource> mapped_disk;
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_into_target(
      const store::DeviceKey&, const store::runtime::ingestion::ResolvedMappedExecutionPlan& plan,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource> disk) override {
    mapped_plan = plan;
    mapped_hints = hints;
    mapped_disk = std::move(disk);
    last_budget_ms = hints.request_budget_ms;
    if (!mapped_failure.ok()) return mapped_failure;
    TargetMaterializationResult result;
    result.source_kind = 1;
    result.total_bytes = plan.total_size;
    return result;
  }
  store::MaterializationStrategySettings strategy_settings() override { return {}; }

  // A peer read of one byte-prefix assignment: `content` from the map's source offset into the
  // clipped storages, unless its entry in `source_failures` (by call, from 1) says otherwise;
  // `after_source_write` runs after each (the global store's next answer is set there).
  int source_writes = 0;
  std::vector<absl::Status> source_failures;
  std::function<void(int)> after_source_write;
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_sources_into_target(
      const store::DeviceKey&, const TargetStorageSet& storages,
      std::vector<std::shared_ptr<store::loader::SeekableSource>>,
      const store::loader::ByteRangeMap& map, const store::loading::MaterializeHints&,
      uint8_t source_kind) override {
    ++source_writes;
    const absl::Status failure = static_cast<size_t>(source_writes) <= source_failures.size()
                                     ? source_failures[source_writes - 1]
                                     : absl::OkStatus();
    if (failure.ok()) {
      uint64_t at = map.segments.at(0).src_offset;
      for (const store::TargetStorageBinding& binding : storages.storages) {
        std::memcpy(reinterpret_cast<void*>(binding.base_ptr), content.data() + at, binding.length);
        at += binding.length;
      }
    }
    if (after_source_write) after_source_write(source_writes);
    if (!failure.ok()) return failure;
    TargetMaterializationResult result;
    result.source_kind = source_kind;
    result.committed_bytes = storages.total_size;
    return result;
  }
  std::shared_ptr<store::loader::IRemoteTensorReader> communicator() override { return reader; }
  std::shared_ptr<store::loader::IRemoteTensorReader> reader =
      std::make_shared<store::loader::testing::FakeRemoteTensorReader>();

  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey&, store::loading::MaterializeMode,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    if (!index_failure.ok()) return index_failure;
    return index;
  }
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view, std::string_view) override {
    return absl::NotFoundError("no views");
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return std::nullopt;
  }
};

// A directory the daemon's disk sources name for every artifact (a managed location: no
// source-registry entry, so the engine keeps the authority on the index), as described.
class ScriptedDiskSources final : public IRequestDiskSources {
 public:
  std::optional<std::string> disk_path;
  RequestDiskDescription description;

  absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id, bool,
                                                bool) override {
    RequestDiskResolution r;
    r.artifact_id = std::string(artifact_id);
    r.global_store_connected = true;
    r.disk_path = disk_path;
    return r;
  }
  absl::StatusOr<RequestDiskDescription> describe(const std::string&, bool) override {
    return description;
  }
};

std::string write_pattern(uint8_t seed) {
  std::string bytes(kWriteBytes, '\0');
  for (uint64_t i = 0; i < kWriteBytes; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

// The call's outcome as "result/reason/source" of each counted measurement since `from`.
std::vector<std::string> outcomes_with_source(size_t from) {
  std::vector<std::string> seen;
  const auto measurements = process_recording_meter_provider()->measurements(kWriteTotal);
  for (size_t i = from; i < measurements.size(); ++i) {
    int64_t source = -1;
    for (const auto& [key, value] : measurements[i].attributes) {
      if (key == "source" && std::holds_alternative<int64_t>(value)) {
        source = std::get<int64_t>(value);
      }
    }
    seen.push_back(absl::StrCat(attribute_string(measurements[i].attributes, "result"), "/",
                                attribute_string(measurements[i].attributes, "reason"), "/",
                                source));
  }
  return seen;
}


// One refusal of a caller-target call: what breaks a valid request, and what the call answers.
template <typename Request>
struct Refusal {
  const char* name;
  std::function<void(Request&)> mutate;
  grpc::StatusCode code;
  std::string message;  // empty: not compared
  std::string reason;
  std::string peer = kWritePeer;
  bool shutting_down = false;
  absl::Status index_failure = absl::OkStatus();
};

class TargetWriteTest : public ::testing::Test {
 protected:
  TargetWriteTest() : registry_(RegionRegistry::Options{}) {
    gpus_.register_device(0, "GPU-0");
    // The id names the data hash of write_pattern(1), as a sealed artifact's id does.
    DeviceBuffer reference(kWriteBytes, 0);
    std::memcpy(reference.ptr, write_pattern(1).data(), kWriteBytes);
    absl::StatusOr<std::string> hash =
        materialization_index_source::compute_target_layout_data_multihash(
            {{reinterpret_cast<uint64_t>(reference.ptr), 0, kWriteBytes}}, kWriteBytes, 0);
    EXPECT_TRUE(hash.ok()) << hash.status();
    artifact_id_ = absl::StrCat("mi2:index:", hash.value_or(""));
  }

  // Without a store named, the service gets a connected one; an explicit null leaves it none.
  void make_service(
      bool verification,
      std::optional<std::shared_ptr<store::components::IGlobalStoreClient>> global_store =
          std::nullopt,
      bool progressive = false) {
    TargetMaterializationService::Dep dep;
    dep.global_store = global_store.has_value() ? *std::move(global_store) : connected_store();
    dep.progressive_enabled = progressive;
    dep.daemon_session_id = "session-1";
    identity_.record_registration("worker-1", "node-1");
    dep.worker_identity = &identity_;
    dep.shutting_down = &shutting_down_;
    dep.daemon_id = "daemon-1";
    dep.target_storage.gpu_uuid_registry = &gpus_;
    dep.target_storage.region_registry = &registry_;
    dep.store = &engine_;
    dep.target_writes = &engine_;
    dep.source_registry = &sources_;
    dep.disk_sources = disk_sources_;
    dep.external_target_verification = verification;
    dep.now = [this] { return clock_.value_or(absl::Now()); };
    service_ = std::make_unique<TargetMaterializationService>(std::move(dep));
  }

  // A global store that answers as connected: the engine, not a directory, is then the authority
  // on the index of an artifact that no source-registry entry names.
  static std::shared_ptr<store::components::IGlobalStoreClient> connected_store() {
    return std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  }

  std::string register_region(const DeviceBuffer& buffer) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionRegistry::RegionKind::kVram;
    spec.device_id = 0;
    spec.owner_pid = getpid();
    spec.size_bytes = kWriteBytes;
    spec.attachment = buffer.handle;
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }

  // The whole index in one storage of `region`: a at 0, b at 32.
  v2::MaterializeIntoTargetRequest request(const std::string& region) const {
    v2::MaterializeIntoTargetRequest r;
    r.mutable_selection()->set_artifact_id(artifact_id_);
    r.set_device_uuid("GPU-0");
    r.set_pid(getpid());
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* storage = layout->add_storages();
    storage->set_storage_id("s0");
    storage->set_device_id(0);
    storage->set_storage_length(kWriteBytes);
    storage->mutable_region_ref()->set_region_id(region);
    storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    for (const auto& [name, at] : {std::pair<const char*, uint64_t>{"a", 0}, {"b", 32}}) {
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(name);
      offset->set_storage_id("s0");
      offset->set_storage_offset(at);
      offset->set_logical_length(32);
    }
    return r;
  }

  // The mapped placement over `region`: b then a, each in its own storage, copied whole.
  v2::MaterializeIntoMappedTargetRequest mapped_request(const std::string& region) const {
    v2::MaterializeIntoMappedTargetRequest r;
    r.mutable_selection()->set_artifact_id(artifact_id_);
    r.set_device_uuid("GPU-0");
    r.set_pid(getpid());
    r.mutable_copy_plan()->set_version(1);
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    for (const auto& [name, at] : {std::pair<const char*, uint64_t>{"b", 0}, {"a", 32}}) {
      const std::string out = std::string(name) + ".out";
      v2::StorageEntry* storage = layout->add_storages();
      storage->set_storage_id(out);
      storage->set_device_id(0);
      storage->set_storage_length(32);
      storage->set_mapping_base_offset(at);
      storage->mutable_region_ref()->set_region_id(region);
      storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(out);
      offset->set_storage_id(out);
      offset->set_logical_length(32);
      v2::MappedTensorSpec* dst = r.add_dst_tensors();
      dst->set_name(out);
      dst->add_shape(8);
      dst->add_stride(1);
      dst->set_dtype("torch.float32");
      dst->set_logical_length(32);
      v2::CopyPlanEntry* copy = r.mutable_copy_plan()->add_entries();
      copy->set_ckpt_name(name);
      copy->set_dst_name(out);
    }
    return r;
  }

  grpc::Status call(const v2::MaterializeIntoTargetRequest& r,
                    v2::MaterializeIntoTargetResponse* response) {
    RpcContext context("MaterializeIntoTarget", nullptr, false);
    return service_->write_into_target(context, kWritePeer, r, *response);
  }

  // The outcomes recorded since `from` (an earlier count of measurements).
  std::vector<std::string> outcomes_since(size_t from) const {
    std::vector<std::string> seen;
    const auto measurements = process_recording_meter_provider()->measurements(kWriteTotal);
    for (size_t i = from; i < measurements.size(); ++i) {
      seen.push_back(absl::StrCat(attribute_string(measurements[i].attributes, "result"), "/",
                                  attribute_string(measurements[i].attributes, "reason")));
    }
    return seen;
  }
  size_t outcomes() const { return process_recording_meter_provider()->measurements(kWriteTotal).size(); }

  // What a refused call must leave: the caller's bytes as they were, no write asked of the engine,
  // no reference on the region and no poison.
  void expect_untouched(const DeviceBuffer& memory, const std::string& region, int writes_before) {
    expect_untouched(memory.ptr, memory.text(), region, writes_before);
  }
  // The same for the `was.size()` bytes at `memory`.
  void expect_untouched(const void* memory, const std::string& was, const std::string& region,
                        int writes_before) {
    EXPECT_EQ(std::string(static_cast<const char*>(memory), was.size()), was)
        << "the caller's memory changed";
    EXPECT_EQ(engine_.writes, writes_before);
    EXPECT_FALSE(engine_.mapped_plan.has_value());
    EXPECT_EQ(registry_.reference_count(region).value_or(99), 0u);
    EXPECT_FALSE(registry_.lookup(region).value().poisoned);
  }

  // Each case over a copy of `valid`: its status, its one counted reason (source 0), no answer,
  // and the caller's memory untouched.
  template <typename Request>
  void expect_refusals(const std::vector<Refusal<Request>>& cases, const Request& valid,
                       const DeviceBuffer& memory, const std::string& region) {
    expect_refusals(cases, valid, memory.ptr, memory.text(), region);
  }
  // The same for the `was.size()` bytes at `memory`, the memory `region` stands for.
  template <typename Request>
  void expect_refusals(const std::vector<Refusal<Request>>& cases, const Request& valid,
                       const void* memory, const std::string& was, const std::string& region) {
    constexpr bool kMapped = std::is_same_v<Request, v2::MaterializeIntoMappedTargetRequest>;
    for (const Refusal<Request>& c : cases) {
      SCOPED_TRACE(c.name);
      shutting_down_ = c.shutting_down;
      engine_.index_failure = c.index_failure;
      Request r = valid;
      c.mutate(r);
      const int writes = engine_.writes;
      const size_t before = outcomes();
      v2::MaterializeIntoTargetResponse response;
      RpcContext context(kMapped ? "MaterializeIntoMappedTarget" : "MaterializeIntoTarget",
                         nullptr, false);
      grpc::Status status;
      if constexpr (kMapped) {
        status = service_->write_into_mapped_target(context, c.peer, r, response);
      } else {
        status = service_->write_into_target(context, c.peer, r, response);
      }
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      if (!c.message.empty()) {
        EXPECT_EQ(status.error_message(), c.message);
      }
      EXPECT_EQ(outcomes_with_source(before),
                std::vector<std::string>{absl::StrCat("error/", c.reason, "/0")});
      EXPECT_EQ(response.ByteSizeLong(), 0u);
      expect_untouched(memory, was, region, writes);
    }
    shutting_down_ = false;
    engine_.index_failure = absl::OkStatus();
  }

  std::atomic<bool> shutting_down_{false};
  WorkerIdentity identity_;
  store::replica::GpuUuidRegistry gpus_;
  RegionRegistry registry_;
  SourceRegistry sources_;
  ScriptedTargetEngine engine_;
  std::unique_ptr<TargetMaterializationService> service_;
  std::string artifact_id_;
  std::optional<absl::Time> clock_;  // the service's clock; none: the real one
  IRequestDiskSources* disk_sources_ = nullptr;  // none: ids taken as given, no directory
};

TEST_F(TargetWriteTest, WritesAndAnswersWithTheIndexItWrote) {
  make_service(/*verification=*/true);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.content = write_pattern(1);
  const size_t before = outcomes();
  v2::MaterializeIntoTargetResponse response;
  const grpc::Status status = call(request(region), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(std::string(static_cast<const char*>(memory.ptr), kWriteBytes), write_pattern(1));
  EXPECT_EQ(response.artifact_id(), artifact_id_);
  EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(response.canonical_index_bytes(), kWriteIndex);
  EXPECT_EQ(response.generation(), canonical_index_generation(kWriteIndex));
  EXPECT_TRUE(response.view_index_bytes().empty());
  EXPECT_FALSE(response.has_view_subset());
  EXPECT_EQ(response.resolved_selection().artifact_id(), artifact_id_);
  EXPECT_EQ(outcomes_since(before), std::vector<std::string>{"ok/ok"});
  // The call let go of the region.
  EXPECT_EQ(registry_.reference_count(region).value_or(99), 0u);
}

// What a write that failed, or whose bytes do not hash to the id, leaves behind: the status, the
// reason counted and whether the caller's region is poisoned (then refused to the next call).
TEST_F(TargetWriteTest, FailedOrUnverifiedWritesPoisonTheRegions) {
  struct Case {
    const char* name;
    bool verification;
    uint8_t source_kind;
    std::string content;
    absl::Status failure;
    grpc::StatusCode code;
    std::string message;
    std::string reason;
    bool poisoned;
  };
  const std::vector<Case> cases = {
      {"write_lost_data", false, 1, write_pattern(1), absl::DataLossError("pump failed: short read"),
       grpc::StatusCode::INTERNAL, "pump failed: short read", "transfer_failed", true},
      {"write_failed_before_bytes", false, 1, write_pattern(1), absl::UnavailableError("no source"),
       grpc::StatusCode::UNAVAILABLE, "no source", "transfer_error", false},
      {"disk_bytes_do_not_verify", true, 1, write_pattern(2), absl::OkStatus(),
       grpc::StatusCode::DATA_LOSS, "external target verification failed: data hash mismatch",
       "verification_failed", true},
      // Bytes a peer sent are checked even with the switch off.
      {"peer_bytes_do_not_verify", false, 2, write_pattern(2), absl::OkStatus(),
       grpc::StatusCode::DATA_LOSS, "external target verification failed: data hash mismatch",
       "verification_failed", true},
      {"peer_bytes_verify", false, 2, write_pattern(1), absl::OkStatus(), grpc::StatusCode::OK, "",
       "ok", false},
      {"disk_bytes_unchecked_with_the_switch_off", false, 1, write_pattern(2), absl::OkStatus(),
       grpc::StatusCode::OK, "", "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_service(c.verification);
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    engine_.content = c.content;
    engine_.source_kind = c.source_kind;
    engine_.failure = c.failure;
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    grpc::Status status = call(request(region), &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(outcomes_since(before),
              std::vector<std::string>{absl::StrCat(c.code == grpc::StatusCode::OK ? "ok" : "error",
                                                    "/", c.reason)});
    if (status.ok()) {
      EXPECT_EQ(response.source(), c.source_kind);
      EXPECT_EQ(response.selected_source_replica_id(), c.source_kind == 2 ? "replica-7" : "");
    } else {
      EXPECT_EQ(response.artifact_id(), "");  // nothing answered on failure
    }
    absl::StatusOr<RegionRegistry::RegionDescription> described = registry_.lookup(region);
    ASSERT_TRUE(described.ok()) << described.status();
    EXPECT_EQ(described->poisoned, c.poisoned);

    engine_.failure = absl::OkStatus();
    engine_.content = write_pattern(1);
    const int writes = engine_.writes;
    status = call(request(region), &response);
    if (c.poisoned) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), "region is poisoned");
      EXPECT_EQ(engine_.writes, writes);
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
  }
}


// The byte-prefix mode through the call: assignments fill the caller's storages from a peer and
// are verified as peer bytes; a failed read after a written assignment is lost data and poisons
// the region; with the mode off, no global store or no source offered, the ordinary write runs.
TEST_F(TargetWriteTest, ProgressiveAssignmentsFillTheTargetOrFallBack) {
  namespace gs = global_store::v1;
  const auto assignment = [](std::string id, uint64_t start, uint64_t end) {
    gs::FindProgressiveSourceResponse reply;
    reply.set_status(gs::STATUS_OK);
    gs::ProgressiveSourceAssignment& a = *reply.mutable_assignment();
    a.set_assignment_id(std::move(id));
    a.set_state(gs::PROGRESSIVE_ASSIGNMENT_STATE_READING);
    a.set_start_unit(start);
    a.set_start_byte(start);
    a.set_end_unit_exclusive(end);
    a.set_end_byte_exclusive(end);
    common::v1::MemoryInfo& memory = *a.mutable_source_memory_info();
    memory.set_node_id("peer-node");
    memory.set_node_address("127.0.0.1");
    memory.set_node_port(4100);
    memory.set_memory_size(kWriteBytes);
    memory.set_memory_type(common::v1::MEMORY_TYPE_GPU);
    memory.mutable_transport()->add_remote_memory_keys("peer-key");
    memory.mutable_transport()->add_buffer_sizes(kWriteBytes);
    return reply;
  };
  gs::FindProgressiveSourceResponse none;
  none.set_status(gs::STATUS_NOT_FOUND);
  none.set_no_eligible_reason("no_coverage");
  struct Case {
    const char* name;
    bool store;
    bool progressive;
    std::string content;                   // what the peer (or the ordinary write) holds
    std::vector<absl::Status> read_results;  // of the peer reads, in order
    gs::FindProgressiveSourceResponse first;
    grpc::StatusCode code;
    std::string message;
    std::string reason;
    bool poisoned;
    int peer_reads, ordinary_writes;
  };
  const std::vector<Case> cases = {
      {"two_assignments", true, true, write_pattern(1), {}, assignment("a-1", 0, 24),
       grpc::StatusCode::OK, "", "ok", false, 2, 0},
      {"peer_bytes_do_not_verify", true, true, write_pattern(2), {}, assignment("a-1", 0, 24),
       grpc::StatusCode::DATA_LOSS, "external target verification failed: data hash mismatch",
       "verification_failed", true, 2, 0},
      {"failed_read_after_a_success", true, true, write_pattern(1),
       {absl::OkStatus(), absl::DataLossError("peer read failed")}, assignment("a-1", 0, 24),
       grpc::StatusCode::INTERNAL,
       "progressive source unavailable after partial target writes; bytes=24 reason=no_coverage",
       "transfer_failed", true, 2, 0},
      {"no_source_offered", true, true, write_pattern(1), {}, none, grpc::StatusCode::OK, "", "ok",
       false, 0, 1},
      {"mode_off", true, false, write_pattern(1), {}, assignment("a-1", 0, 24),
       grpc::StatusCode::OK, "", "ok", false, 0, 1},
      // Without a global store the directory is the authority on the index, and this artifact
      // has none: refused before either write.
      {"no_global_store", false, true, write_pattern(1), {}, assignment("a-1", 0, 24),
       grpc::StatusCode::FAILED_PRECONDITION,
       "disk source path required for disk-authoritative canonical index", "index_missing", false,
       0, 0},
  };
  identity_.set_kernel_identity("kernel-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    client->set_reply("find_progressive_source", c.first);
    make_service(false, c.store ? client : nullptr, c.progressive);
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    engine_.content = c.content;
    engine_.source_kind = 1;
    engine_.failure = absl::OkStatus();
    engine_.source_writes = 0;
    engine_.source_failures = c.read_results;
    engine_.after_source_write = [&](int n) {
      client->set_reply("find_progressive_source",
                        n == 1 ? assignment("a-2", 24, kWriteBytes) : none);
    };
    const int writes = engine_.writes;
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    grpc::Status status = call(request(region), &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(outcomes_since(before), std::vector<std::string>{absl::StrCat(
                                          status.ok() ? "ok" : "error", "/", c.reason)});
    EXPECT_EQ(engine_.source_writes, c.peer_reads);
    EXPECT_EQ(engine_.writes - writes, c.ordinary_writes);
    if (status.ok()) {
      EXPECT_EQ(std::string(static_cast<const char*>(memory.ptr), kWriteBytes), write_pattern(1));
      EXPECT_EQ(response.source(), c.peer_reads > 0 ? 2u : 1u);
    }
    EXPECT_EQ(registry_.lookup(region).value().poisoned, c.poisoned);
    if (!c.progressive || !c.store) {
      EXPECT_TRUE(client->requests<gs::FindProgressiveSourceRequest>("find_progressive_source")
                      .empty());
    }
    // The requester is named as its replicas and coverage are: by the kernel identity.
    for (const gs::FindProgressiveSourceRequest& asked :
         client->requests<gs::FindProgressiveSourceRequest>("find_progressive_source")) {
      EXPECT_EQ(asked.requester_daemon_id(), "kernel-1");
      EXPECT_EQ(asked.requester_source_domain(), "node-1");
    }
  }
  engine_.after_source_write = nullptr;
}

// Storages that do not add up to the layout's total never reach the byte-prefix mode: the call's
// plan refuses them first, before any source is asked for and before a byte is written, so the
// region stays usable and untouched.
TEST_F(TargetWriteTest, StoragesThatMissTheTotalAreRefusedBeforeTheProgressiveMode) {
  namespace gs = global_store::v1;
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;  // of the storages, all over the one region
  };
  const std::vector<Case> cases = {
      {"short", {48}},
      {"long", {64, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    gs::FindProgressiveSourceResponse none;
    none.set_status(gs::STATUS_NOT_FOUND);
    client->set_reply("find_progressive_source", none);
    make_service(false, client, /*progressive=*/true);
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    v2::MaterializeIntoTargetRequest r = request(region);
    v2::TargetLayout& layout = *r.mutable_target_layout();
    layout.mutable_storages(0)->set_storage_length(c.lengths[0]);
    for (size_t i = 1; i < c.lengths.size(); ++i) {
      v2::StorageEntry* extra = layout.add_storages();
      *extra = layout.storages(0);
      extra->set_storage_id(absl::StrCat("s", i));
      extra->set_storage_length(c.lengths[i]);
    }
    const int writes = engine_.writes;
    engine_.source_writes = 0;
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    const grpc::Status status = call(r, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "storage_length must span logical byte space");
    EXPECT_EQ(outcomes_since(before), std::vector<std::string>{"error/storage_length_mismatch"});
    EXPECT_TRUE(
        client->requests<gs::FindProgressiveSourceRequest>("find_progressive_source").empty());
    EXPECT_EQ(engine_.writes, writes);
    EXPECT_EQ(engine_.source_writes, 0);
    EXPECT_FALSE(registry_.lookup(region).value().poisoned);
    EXPECT_EQ(std::memcmp(memory.ptr, memory.bytes.data(), kWriteBytes), 0);
  }
}

// The mapped call's engine write over the same region: the plan the engine receives (a strategy
// that names no collective lane, the storages in layout order), and what a failed write leaves.
TEST_F(TargetWriteTest, MappedWritesReachTheEngineAndPoisonOnDataLoss) {
  struct Case {
    const char* name;
    absl::Status failure;
    grpc::StatusCode code;
    std::string reason;
    bool poisoned;
  };
  const std::vector<Case> cases = {
      {"written", absl::OkStatus(), grpc::StatusCode::OK, "ok", false},
      {"lost_data", absl::DataLossError("mapped lane failed"), grpc::StatusCode::INTERNAL,
       "transfer_failed", true},
      {"refused", absl::FailedPreconditionError("no source"), grpc::StatusCode::FAILED_PRECONDITION,
       "transfer_error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_service(/*verification=*/false, connected_store());
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    engine_.mapped_failure = c.failure;
    const v2::MaterializeIntoMappedTargetRequest r = mapped_request(region);
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
    const grpc::Status status = service_->write_into_mapped_target(context, kWritePeer, r, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(outcomes_since(before),
              std::vector<std::string>{absl::StrCat(status.ok() ? "ok" : "error", "/", c.reason)});
    ASSERT_TRUE(engine_.mapped_plan.has_value());
    const auto& plan = *engine_.mapped_plan;
    EXPECT_EQ(plan.storages.size(), 2u);
    EXPECT_EQ(plan.total_size, kWriteBytes);
    ASSERT_TRUE(plan.source_bound_strategy_plan.has_value());
    EXPECT_FALSE(plan.source_bound_strategy_plan->collective_only);
    EXPECT_NE(plan.source_bound_strategy_plan->kind,
              store::materialization::SourceBoundExecutionKind::kPureCollective);
    EXPECT_FALSE(plan.source_bound_strategy_plan->executor_fallback_map.segments.empty());
    if (status.ok()) {
      EXPECT_EQ(response.generation(), canonical_index_generation(kWriteIndex));
      EXPECT_EQ(response.canonical_index_bytes(), kWriteIndex);
      EXPECT_TRUE(response.view_index_bytes().empty());
    }
    absl::StatusOr<RegionRegistry::RegionDescription> described = registry_.lookup(region);
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(described->poisoned, c.poisoned);
    engine_.mapped_plan.reset();
  }
}

// A mapped write over a directory: the engine gets the directory as its disk hint (the plan's
// size, whether the id is content-addressed) and its record, and reads only the disk when the
// directory has its own source layout.
TEST_F(TargetWriteTest, AMappedWriteOverADirectoryHintsTheEngineAndThePlanner) {
  constexpr char kSourceIndex[] = R"({"a": [200, 32, [8], [1], "torch.float32", 0],
                                   "b": [100, 32, [8], [1], "torch.float32", 0]})";
  struct Case {
    const char* name;
    std::optional<std::string> disk_path;
    bool safetensors;
    bool source_index;
    store::loading::SourcePreference preference;
    bool allow_p2p;
  };
  const Case cases[] = {
      {"safetensors_with_its_layout", "/models/m", true, true,
       store::loading::SourcePreference::kPreferDisk, false},
      {"partitioned", "/models/m", false, false, store::loading::SourcePreference::kAuto, true},
      {"no_directory", std::nullopt, false, false, store::loading::SourcePreference::kAuto, true},
  };
  ScriptedDiskSources disks;
  disk_sources_ = &disks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disks.disk_path = c.disk_path;
    disks.description = {};
    disks.description.safetensors = c.safetensors;
    disks.description.tensor_aware = true;
    disks.description.record.has_safetensors = c.safetensors;
    if (c.source_index) disks.description.record.source_index_json = kSourceIndex;
    make_service(/*verification=*/false, connected_store());
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    v2::MaterializeIntoTargetResponse response;
    RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
    const grpc::Status status =
        service_->write_into_mapped_target(context, kWritePeer, mapped_request(region), response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(engine_.mapped_hints.has_value());
    const store::loading::MaterializeHints& hints = *engine_.mapped_hints;
    EXPECT_EQ(engine_.mapped_disk.has_value(), c.disk_path.has_value());
    if (engine_.mapped_disk.has_value()) {
      EXPECT_EQ(engine_.mapped_disk->path, *c.disk_path);
      EXPECT_EQ(engine_.mapped_disk->expected_size_bytes, kWriteBytes);
      EXPECT_TRUE(engine_.mapped_disk->content_addressed);  // an "mi2:" id
    }
    EXPECT_EQ(hints.source_preference, c.preference);
    EXPECT_EQ(hints.allow_p2p, c.allow_p2p);
    EXPECT_EQ(hints.resolved_disk.has_value(), c.disk_path.has_value());
    EXPECT_EQ(hints.source_index_json.has_value(), c.source_index);
    ASSERT_TRUE(engine_.mapped_plan.has_value());
    engine_.mapped_plan.reset();
    engine_.mapped_hints.reset();
    engine_.mapped_disk.reset();
  }
}

// "a" as a 2x4 matrix, so that a view may transpose it; the same 64 bytes in the same places.
constexpr char kMatrixIndex[] = R"({"a": [0, 32, [2, 4], [4, 1], "torch.float32", 0],
                               "b": [32, 32, [8], [1], "torch.float32", 0]})";

// A placement a request gives, and whether the client then transforms the view itself.
struct PlacementCase {
  const char* name;
  v2::TransformPlacement placement;
  bool client_transforms;
};

common::v1::ViewSpec transpose_a() {
  common::v1::ViewSpec spec;
  common::v1::TransposeOp* op = (*spec.mutable_tensors())["a"].add_ops()->mutable_transpose();
  op->set_dim0(0);
  op->set_dim1(1);
  return spec;
}

// Who transforms the view a call writes: the request's placement says, and without one the
// client takes a transpose. The engine's hints carry the answer.
TEST_F(TargetWriteTest, TheViewTransformIsLeftToTheClientAsThePlacementSays) {
  make_service(/*verification=*/false);
  engine_.index = kMatrixIndex;
  engine_.content = write_pattern(1);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  v2::MaterializeIntoTargetRequest valid = request(region);
  *valid.mutable_selection()->mutable_view_spec() = transpose_a();
  v2::TargetLayout* layout = valid.mutable_target_layout();
  layout->set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
  absl::StatusOr<std::string> view_id = compute_view_id(transpose_a(), kMatrixIndex);
  ASSERT_TRUE(view_id.ok()) << view_id.status();
  layout->set_view_id(*view_id);
  const PlacementCase cases[] = {
      {"unspecified", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, true},
      {"server", v2::TRANSFORM_PLACEMENT_SERVER, false},
      {"client", v2::TRANSFORM_PLACEMENT_CLIENT, true},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeIntoTargetRequest r = valid;
    r.set_placement(c.placement);
    engine_.last_hints.reset();
    v2::MaterializeIntoTargetResponse response;
    const grpc::Status status = call(r, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(engine_.last_hints.has_value());
    ASSERT_TRUE(engine_.last_hints->variant.has_value());
    EXPECT_EQ(engine_.last_hints->variant->view_id, *view_id);
    EXPECT_EQ(engine_.last_hints->variant->skip_view_transform, c.client_transforms);
  }
}

// A mapped request over kMatrixIndex: b whole into "b.out" at 0, and a viewed into "a.out" at
// 32: its first row when narrowed (16 bytes), the whole matrix when transposed.
v2::MaterializeIntoMappedTargetRequest matrix_mapped_request(const std::string& artifact_id,
                                                             const std::string& region,
                                                             bool transpose) {
  v2::MaterializeIntoMappedTargetRequest r;
  r.mutable_selection()->set_artifact_id(artifact_id);
  r.set_device_uuid("GPU-0");
  r.set_pid(getpid());
  r.mutable_copy_plan()->set_version(1);
  r.mutable_target_layout()->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  struct Dst {
    const char* ckpt;
    const char* name;
    uint64_t at, bytes;
    std::vector<int64_t> shape, stride;
  };
  const Dst dsts[] = {
      {"b", "b.out", 0, 32, {8}, {1}},
      transpose ? Dst{"a", "a.out", 32, 32, {4, 2}, {2, 1}}
                : Dst{"a", "a.out", 32, 16, {1, 4}, {4, 1}},
  };
  for (const Dst& d : dsts) {
    v2::StorageEntry* storage = r.mutable_target_layout()->add_storages();
    storage->set_storage_id(d.name);
    storage->set_device_id(0);
    storage->set_storage_length(d.bytes);
    storage->set_mapping_base_offset(d.at);
    storage->mutable_region_ref()->set_region_id(region);
    storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    v2::TargetTensorOffset* offset = r.mutable_target_layout()->add_offsets();
    offset->set_name(d.name);
    offset->set_storage_id(d.name);
    offset->set_logical_length(d.bytes);
    v2::MappedTensorSpec* dst = r.add_dst_tensors();
    dst->set_name(d.name);
    for (int64_t e : d.shape) dst->add_shape(e);
    for (int64_t e : d.stride) dst->add_stride(e);
    dst->set_dtype("torch.float32");
    dst->set_logical_length(d.bytes);
    v2::CopyPlanEntry* copy = r.mutable_copy_plan()->add_entries();
    copy->set_ckpt_name(d.ckpt);
    copy->set_dst_name(d.name);
  }
  if (transpose) {
    *r.mutable_selection()->mutable_view_spec() = transpose_a();
  } else {
    common::v1::NarrowOp* op = (*r.mutable_selection()->mutable_view_spec()->mutable_tensors())["a"]
                                   .add_ops()
                                   ->mutable_narrow();
    op->set_dim(0);
    op->set_start(0);
    op->set_length(1);
    // A narrowed source is addressed in its base tensor's coordinates.
    v2::CopyPlanRange* range = r.mutable_copy_plan()->mutable_entries(1)->mutable_ckpt_range();
    range->set_dim(0);
    range->set_start(0);
    range->set_end(1);
  }
  return r;
}

// The mapped write's variant says whether the client transforms the view (the placement, and
// without one whether the view transposes); the narrowed view is then written like any other.
TEST_F(TargetWriteTest, AMappedViewCarriesWhoTransformsIt) {
  make_service(/*verification=*/false);
  engine_.index = kMatrixIndex;
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  const PlacementCase cases[] = {
      {"unspecified_narrow", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, false},
      {"server", v2::TRANSFORM_PLACEMENT_SERVER, false},
      {"client", v2::TRANSFORM_PLACEMENT_CLIENT, true},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeIntoMappedTargetRequest r =
        matrix_mapped_request(artifact_id_, region, /*transpose=*/false);
    r.set_placement(c.placement);
    engine_.mapped_hints.reset();
    v2::MaterializeIntoTargetResponse response;
    RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
    const grpc::Status status =
        service_->write_into_mapped_target(context, kWritePeer, r, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(engine_.mapped_hints.has_value());
    ASSERT_TRUE(engine_.mapped_hints->variant.has_value());
    EXPECT_EQ(engine_.mapped_hints->variant->skip_view_transform, c.client_transforms);
  }
}

// What a mapped call writes onto its span: the id's kind and the disk metadata's capability once
// known, the copy's entries and bytes only when it succeeds. Only a transpose makes a view
// transform tensors, and the mapped plan refuses one before the engine, whoever would transform
// it.
TEST_F(TargetWriteTest, MappedCallsAnnotateTheirSpanAndRefuseTransformingViews) {
  const common::otel::testing::ScopedRecordingTracer tracer;
  using V = common::otel::AttributeValue;
  auto last_span = [&](const std::string& key) {
    return tracer.last_attribute(key, "MaterializeIntoMappedTarget");
  };
  make_service(/*verification=*/false);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  {
    v2::MaterializeIntoTargetResponse response;
    RpcContext context("MaterializeIntoMappedTarget", nullptr, /*enabled=*/true);
    const grpc::Status status =
        service_->write_into_mapped_target(context, kWritePeer, mapped_request(region), response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(last_span("mw.artifact.id_kind"), V(std::string("mi2")));
  EXPECT_EQ(last_span("mw.disk.metadata_capability"), V(std::string("unspecified")));
  EXPECT_EQ(last_span("mw.mapped.entries"), V(int64_t{2}));
  EXPECT_EQ(last_span("mw.mapped.bytes"), V(static_cast<int64_t>(kWriteBytes)));

  engine_.index = kMatrixIndex;
  for (const v2::TransformPlacement placement :
       {v2::TRANSFORM_PLACEMENT_SERVER, v2::TRANSFORM_PLACEMENT_CLIENT}) {
    SCOPED_TRACE(placement);
    engine_.mapped_plan.reset();
    v2::MaterializeIntoMappedTargetRequest r =
        matrix_mapped_request(artifact_id_, region, /*transpose=*/true);
    r.set_placement(placement);
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    {
      RpcContext context("MaterializeIntoMappedTarget", nullptr, /*enabled=*/true);
      const grpc::Status status =
          service_->write_into_mapped_target(context, kWritePeer, r, response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), "mapped binding does not support transpose views");
    }
    EXPECT_EQ(outcomes_since(before), std::vector<std::string>{"error/view_transpose"});
    EXPECT_EQ(response.ByteSizeLong(), 0u);
    expect_untouched(memory, region, engine_.writes);
    EXPECT_EQ(last_span("mw.artifact.id_kind"), V(std::string("mi2")));
    EXPECT_EQ(last_span("mw.disk.metadata_capability"), V(std::string("unspecified")));
    EXPECT_EQ(last_span("mw.mapped.entries"), std::nullopt);
    EXPECT_EQ(last_span("mw.mapped.bytes"), std::nullopt);
  }
}

// Every refusal of MaterializeIntoTarget before its write, in the order the call meets them: each
// case breaks one thing of a valid request, so an earlier check that swallowed a later one shows.
TEST_F(TargetWriteTest, RefusalsBeforeTheWriteCarryTheirReasonAndTouchNothing) {
  using Request = v2::MaterializeIntoTargetRequest;
  const auto keep = [](Request&) {};
  const std::vector<Refusal<Request>> cases = {
      {.name = "shutting_down", .mutate = keep, .code = grpc::StatusCode::UNAVAILABLE,
       .message = "daemon is shutting down", .reason = "unavailable", .shutting_down = true},
      {.name = "no_selection", .mutate = [](Request& r) { r.clear_selection(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "selection.artifact_id is required for MaterializeIntoTarget",
       .reason = "missing_artifact_id"},
      {.name = "no_layout", .mutate = [](Request& r) { r.clear_target_layout(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "target_layout is required",
       .reason = "layout_missing"},
      {.name = "no_device", .mutate = [](Request& r) { r.clear_device_uuid(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "device_uuid is required",
       .reason = "device_uuid_missing"},
      {.name = "tensor_table_layout",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->set_layout_kind(v2::TargetLayout::LAYOUT_KIND_TENSOR_TABLE);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported",
       .reason = "layout_kind_mismatch"},
      {.name = "index_kind_above_view",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->set_index_kind(static_cast<v2::TargetLayout::IndexKind>(2));
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "Unsupported index_kind for MaterializeIntoTarget",
       .reason = "index_kind_mismatch"},
      {.name = "tensor_spec_kind_above_offsets",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->set_tensor_spec_kind(
                 static_cast<v2::TargetLayout::TensorSpecKind>(2));
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "Unsupported tensor_spec_kind for MaterializeIntoTarget",
       .reason = "tensor_spec_kind_mismatch"},
      {.name = "no_storages", .mutate = [](Request& r) { r.mutable_target_layout()->clear_storages(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "target_layout must include at least one storage entry",
       .reason = "storage_missing"},
      // The storage binding refuses a caller that is not local before any region is referenced.
      {.name = "remote_caller", .mutate = keep, .code = grpc::StatusCode::PERMISSION_DENIED,
       .message = "MaterializeIntoTarget is local-only (loopback/UDS)",
       .reason = "target_access_invalid", .peer = "ipv4:10.1.2.3:5000"},
      {.name = "no_pid", .mutate = [](Request& r) { r.set_pid(0); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "pid is required",
       .reason = "target_access_invalid"},
      {.name = "unknown_region",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->mutable_storages(0)->mutable_region_ref()->set_region_id(
                 "region-that-is-not");
           },
       .code = grpc::StatusCode::NOT_FOUND, .reason = "target_access_invalid"},
      {.name = "no_offsets", .mutate = [](Request& r) { r.mutable_target_layout()->clear_offsets(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "target_layout offsets are required",
       .reason = "offsets_missing"},
      {.name = "index_unavailable", .mutate = keep, .code = grpc::StatusCode::UNAVAILABLE,
       .message = "engine index down", .reason = "index_missing",
       .index_failure = absl::UnavailableError("engine index down")},
      // The target plan's own refusal, counted by the plan with its reason.
      {.name = "tensor_misplaced",
       .mutate =
           [](Request& r) { r.mutable_target_layout()->mutable_offsets(1)->set_storage_offset(31); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "target_layout storage_offset mismatch for tensor=b expected=32 actual=31",
       .reason = "offset_mismatch"},
  };
  make_service(/*verification=*/true);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.content = write_pattern(1);
  expect_refusals(cases, request(region), memory, region);

  // Without a connected global store the artifact's directory is the authority on its index, also
  // for an artifact the engine holds: one that no directory names is refused.
  make_service(/*verification=*/true, nullptr);
  expect_refusals(std::vector<Refusal<Request>>{
                      {.name = "no_connected_store_and_no_directory", .mutate = keep,
                       .code = grpc::StatusCode::FAILED_PRECONDITION,
                       .message = "disk source path required for disk-authoritative canonical index",
                       .reason = "index_missing"}},
                  request(region), memory, region);
}

// A host-shared target never reaches the write: the call needs a device_uuid, and storage
// binding refuses one for a host-shared layout (and refuses layouts that mix kinds); the
// region is left without a reference and its slab as it was either way.
TEST_F(TargetWriteTest, AHostSharedTargetIsRefusedBeforeItIsBound) {
  using Request = v2::MaterializeIntoTargetRequest;
  RegionRegistry::RegionSpec spec;
  spec.kind = RegionRegistry::RegionKind::kHostShared;
  spec.owner_pid = getpid();
  spec.size_bytes = kWriteBytes;
  spec.daemon_managed = true;
  absl::StatusOr<RegionRegistry::RegionDescription> host = registry_.register_region(spec);
  ASSERT_TRUE(host.ok()) << host.status();
  // The slab the request names, mapped as its owner maps it and filled; the owner's attachment
  // is given back, so that the region has no reference while the calls run.
  absl::StatusOr<RegionRegistry::HostSharedAttachment> attached =
      registry_.attach_host_shared(host->attach_token, getpid());
  ASSERT_TRUE(attached.ok()) << attached.status();
  ASSERT_EQ(attached->size, kWriteBytes);
  void* slab = mmap(nullptr, kWriteBytes, PROT_READ | PROT_WRITE, MAP_SHARED, attached->fd,
                    static_cast<off_t>(attached->offset));
  ASSERT_NE(slab, MAP_FAILED);
  ASSERT_TRUE(registry_.release_host_shared_attachment(host->attach_token, getpid()).ok());
  const std::string filled = write_pattern(2);  // not what the engine writes
  std::memcpy(slab, filled.data(), kWriteBytes);
  const auto host_shared = [](Request& r) {
    v2::StorageEntry* storage = r.mutable_target_layout()->mutable_storages(0);
    storage->set_device_id(-1);
    storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
  };
  const std::vector<Refusal<Request>> cases = {
      {.name = "with_device_uuid", .mutate = host_shared,
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "device_uuid must be empty for pure HOST_SHARED target layouts",
       .reason = "target_access_invalid"},
      {.name = "without_device_uuid",
       .mutate =
           [&](Request& r) {
             host_shared(r);
             r.clear_device_uuid();
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "device_uuid is required",
       .reason = "device_uuid_missing"},
  };
  make_service(/*verification=*/true);
  engine_.content = write_pattern(1);
  expect_refusals(cases, request(host->region_id), slab, filled, host->region_id);
  EXPECT_EQ(munmap(slab, kWriteBytes), 0);
}

// The same for MaterializeIntoMappedTarget, whose checks come in another order: admission first
// (a missing layout is reported before a missing pid), then the copy plan and the layout's kinds.
TEST_F(TargetWriteTest, MappedRefusalsCarryTheirReasonAndTouchNothing) {
  using Request = v2::MaterializeIntoMappedTargetRequest;
  const auto keep = [](Request&) {};
  const std::vector<Refusal<Request>> cases = {
      {.name = "shutting_down", .mutate = keep, .code = grpc::StatusCode::UNAVAILABLE,
       .message = "daemon is shutting down", .reason = "unavailable", .shutting_down = true},
      {.name = "remote_caller", .mutate = keep, .code = grpc::StatusCode::PERMISSION_DENIED,
       .message = "MaterializeIntoMappedTarget is local-only (loopback/UDS)",
       .reason = "non_loopback_peer", .peer = "ipv4:10.1.2.3:5000"},
      {.name = "no_selection", .mutate = [](Request& r) { r.clear_selection(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "selection is required for MaterializeIntoMappedTarget",
       .reason = "missing_artifact_id"},
      {.name = "empty_artifact_id",
       .mutate = [](Request& r) { r.mutable_selection()->clear_artifact_id(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "selection.artifact_id is required for MaterializeIntoMappedTarget",
       .reason = "missing_artifact_id"},
      {.name = "no_layout_and_no_pid",
       .mutate =
           [](Request& r) {
             r.clear_target_layout();
             r.set_pid(0);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "target_layout is required",
       .reason = "layout_missing"},
      {.name = "no_device", .mutate = [](Request& r) { r.clear_device_uuid(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "device_uuid is required",
       .reason = "device_uuid_missing"},
      {.name = "no_pid", .mutate = [](Request& r) { r.set_pid(0); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "pid is required for MaterializeIntoMappedTarget", .reason = "owner_pid_missing"},
      {.name = "no_copy_plan", .mutate = [](Request& r) { r.clear_copy_plan(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "copy_plan is required for mapped binding", .reason = "mapping_missing"},
      // An empty plan of version 1 is a missing mapping, not a version error.
      {.name = "copy_plan_without_entries",
       .mutate = [](Request& r) { r.mutable_copy_plan()->clear_entries(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "copy_plan is required for mapped binding", .reason = "mapping_missing"},
      {.name = "copy_plan_version_2", .mutate = [](Request& r) { r.mutable_copy_plan()->set_version(2); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "unsupported copy_plan version",
       .reason = "mapping_version"},
      {.name = "tensor_table_layout",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->set_layout_kind(v2::TargetLayout::LAYOUT_KIND_TENSOR_TABLE);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported",
       .reason = "layout_kind_mismatch"},
      {.name = "alias_tensors",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->set_tensor_spec_kind(
                 v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "Mapped binding requires TENSOR_SPEC_KIND_OFFSETS",
       .reason = "tensor_spec_kind_mismatch"},
      {.name = "no_storages", .mutate = [](Request& r) { r.mutable_target_layout()->clear_storages(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "target_layout must include at least one storage entry",
       .reason = "storage_missing"},
      {.name = "unknown_region",
       .mutate =
           [](Request& r) {
             r.mutable_target_layout()->mutable_storages(1)->mutable_region_ref()->set_region_id(
                 "region-that-is-not");
           },
       .code = grpc::StatusCode::NOT_FOUND, .reason = "target_access_invalid"},
      {.name = "no_offsets", .mutate = [](Request& r) { r.mutable_target_layout()->clear_offsets(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT, .message = "target_layout offsets are required",
       .reason = "offsets_missing"},
      {.name = "index_unavailable", .mutate = keep, .code = grpc::StatusCode::UNAVAILABLE,
       .message = "engine index down", .reason = "index_missing",
       .index_failure = absl::UnavailableError("engine index down")},
      // The mapped plan's own refusal, counted by the plan with its reason.
      {.name = "copy_plan_short",
       .mutate = [](Request& r) { r.mutable_copy_plan()->mutable_entries()->RemoveLast(); },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "copy_plan must cover every dst tensor", .reason = "tensor_name_mismatch"},
  };
  make_service(/*verification=*/false, connected_store());
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  expect_refusals(cases, mapped_request(region), memory, region);

  // Without a connected global store the artifact's directory is the authority on its index; an
  // artifact that no directory names has none to give, whatever the engine holds.
  make_service(/*verification=*/false, nullptr);
  expect_refusals(std::vector<Refusal<Request>>{
                      {.name = "no_connected_store_and_no_directory", .mutate = keep,
                       .code = grpc::StatusCode::FAILED_PRECONDITION,
                       .message = "disk source path required for disk-authoritative canonical index",
                       .reason = "index_missing"}},
                  mapped_request(region), memory, region);
  make_service(/*verification=*/false, connected_store());

  // The layout's index kind is not this call's business: a view kind is written like any other.
  Request r = mapped_request(region);
  r.mutable_target_layout()->set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
  v2::MaterializeIntoTargetResponse response;
  RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
  const grpc::Status status = service_->write_into_mapped_target(context, kWritePeer, r, response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(engine_.mapped_plan.has_value());
}

// What the answer says of a source the engine names outside 1..3, and a serving preflight that
// refuses the written bytes.
TEST_F(TargetWriteTest, UnknownSourcesAnswerUnspecifiedAndARefusedPreflightPoisons) {
  make_service(/*verification=*/false);
  {
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    engine_.content = write_pattern(1);
    engine_.source_kind = 7;
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    ASSERT_TRUE(call(request(region), &response).ok());
    EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_UNSPECIFIED);
    EXPECT_EQ(outcomes_with_source(before), std::vector<std::string>{"ok/ok/0"});
  }
  // A serving artifact whose manifest is required but absent: the bytes are there, not servable.
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.source_kind = 1;
  v2::MaterializeIntoTargetRequest strict = request(region);
  strict.mutable_serving_artifact_policy()->set_require_manifest(true);
  const size_t before = outcomes();
  v2::MaterializeIntoTargetResponse response;
  const grpc::Status status = call(strict, &response);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(outcomes_with_source(before),
            std::vector<std::string>{"error/serving_manifest_invalid/0"});
  EXPECT_TRUE(registry_.lookup(region).value().poisoned);
}

// The engine's side of a call over gRPC: the call's own peer and deadline.
class TargetServicer final : public v2::StoreDaemonService::Service {
 public:
  // `on_call` runs first in every call, `on_done` (may be empty) with the call's answer.
  TargetServicer(const TargetMaterializationService& service,
                 std::function<void(const grpc::ServerContext&)> on_call,
                 std::function<void(const grpc::Status&)> on_done = nullptr)
      : service_(service), on_call_(std::move(on_call)), on_done_(std::move(on_done)) {}
  grpc::Status MaterializeIntoTarget(grpc::ServerContext* context,
                                     const v2::MaterializeIntoTargetRequest* request,
                                     v2::MaterializeIntoTargetResponse* response) override {
    on_call_(*context);
    RpcContext rpc("MaterializeIntoTarget", context, false);
    const grpc::Status status = service_.materialize_into_target(rpc, *request, *response);
    if (on_done_) on_done_(status);
    return status;
  }
  grpc::Status MaterializeIntoMappedTarget(grpc::ServerContext* context,
                                           const v2::MaterializeIntoMappedTargetRequest* request,
                                           v2::MaterializeIntoTargetResponse* response) override {
    on_call_(*context);
    RpcContext rpc("MaterializeIntoMappedTarget", context, false);
    return service_.materialize_into_mapped_target(rpc, *request, *response);
  }

 private:
  const TargetMaterializationService& service_;
  const std::function<void(const grpc::ServerContext&)> on_call_;
  const std::function<void(const grpc::Status&)> on_done_;
};

// The servicer on a port of 127.0.0.1 the server picks, and a client of it.
struct LoopbackTargetServer {
  explicit LoopbackTargetServer(TargetServicer& servicer) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&servicer);
    server = builder.BuildAndStart();
    if (server != nullptr) {
      stub = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
          absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials()));
    }
  }
  ~LoopbackTargetServer() {
    if (server != nullptr) server->Shutdown();
  }
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub;
};

// The write's budget is what is left of the caller's deadline; a deadline that has passed ends
// either call before anything is bound (a budget of 0 would read as no limit downstream).
TEST_F(TargetWriteTest, TheWriteBudgetIsWhatIsLeftOfTheDeadline) {
  make_service(/*verification=*/false, connected_store());
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.content = memory.text();  // a write leaves the bytes as they are
  absl::Duration left;
  // The service's clock is moved to `left` before the call's deadline (read through a clock
  // conversion that moves it by nanoseconds, hence the half milliseconds below).
  TargetServicer servicer(*service_, [&](const grpc::ServerContext& context) {
    clock_ = absl::FromChrono(context.deadline()) - left;
  });
  LoopbackTargetServer loopback(servicer);
  ASSERT_NE(loopback.server, nullptr);
  v2::StoreDaemonService::Stub* stub = loopback.stub.get();

  struct Case {
    const char* name;
    bool mapped;
    absl::Duration left;
    grpc::StatusCode code;
    std::string message;
    int64_t budget_ms;  // of the write; -1: none asked
  };
  const Case cases[] = {
      {"passed", false, -absl::Milliseconds(5), grpc::StatusCode::DEADLINE_EXCEEDED,
       "MaterializeIntoTarget request deadline already exceeded", -1},
      {"passed_mapped", true, -absl::Milliseconds(5), grpc::StatusCode::DEADLINE_EXCEEDED,
       "MaterializeIntoMappedTarget request deadline already exceeded", -1},
      {"seconds_left", false, absl::Microseconds(4500500), grpc::StatusCode::OK, "", 4500},
      {"seconds_left_mapped", true, absl::Microseconds(4500500), grpc::StatusCode::OK, "", 4500},
      {"an_hour_left", false, absl::Hours(1) + absl::Microseconds(500), grpc::StatusCode::OK, "",
       1800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    left = c.left;
    engine_.last_budget_ms = -1;
    engine_.mapped_plan.reset();
    const int writes = engine_.writes;
    const size_t before = outcomes();
    grpc::ClientContext client;
    client.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    v2::MaterializeIntoTargetResponse response;
    const grpc::Status status =
        c.mapped ? stub->MaterializeIntoMappedTarget(&client, mapped_request(region), &response)
                 : stub->MaterializeIntoTarget(&client, request(region), &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(engine_.last_budget_ms, c.budget_ms);
    if (c.budget_ms < 0) {
      EXPECT_EQ(outcomes_since(before), std::vector<std::string>{"error/deadline_exceeded"});
      expect_untouched(memory, region, writes);
    }
  }
}

// A client that cancels before the write: the call ends CANCELLED, writes nothing and poisons
// nothing (the bytes of the caller's memory are still the caller's).
TEST_F(TargetWriteTest, ACallCancelledBeforeTheWriteWritesNothing) {
  make_service(/*verification=*/false);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.content = write_pattern(1);
  absl::Notification entered, served;
  grpc::Status answer;
  // The handler waits, bounded, until the server sees the client's cancellation.
  TargetServicer servicer(
      *service_,
      [&](const grpc::ServerContext& context) {
        entered.Notify();
        const absl::Time until = absl::Now() + absl::Seconds(30);
        while (!context.IsCancelled() && absl::Now() < until) absl::SleepFor(absl::Milliseconds(1));
      },
      [&](const grpc::Status& status) {
        answer = status;
        served.Notify();
      });
  LoopbackTargetServer loopback(servicer);
  ASSERT_NE(loopback.server, nullptr);
  const size_t before = outcomes();
  grpc::ClientContext client;
  std::thread caller([&] {
    v2::MaterializeIntoTargetResponse response;
    (void)loopback.stub->MaterializeIntoTarget(&client, request(region), &response);
  });
  entered.WaitForNotification();
  client.TryCancel();
  caller.join();
  ASSERT_TRUE(served.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(answer.error_message(), "request cancelled before transfer");
  EXPECT_EQ(outcomes_since(before), std::vector<std::string>{"error/cancelled"});
  expect_untouched(memory, region, 0);
}

// A call that reads no directory (here no disk source resolves a path) still learns from the
// artifact's local-import or mounted-source entry what that directory can serve: a byte-only one
// refuses a part of the artifact to both calls before anything is bound, counting nothing. A
// whole-artifact write goes on without the entry's indexes, which would misplace bytes that come
// in canonical order. A managed shared-disk location says nothing of the kind.
TEST_F(TargetWriteTest, AnEntryWithoutADiskPathDecidesWhetherASubsetMayBeAsked) {
  struct Case {
    const char* name;
    uint8_t kind;
    bool tensor_aware;
    bool refuses_subset;
  };
  const Case cases[] = {
      {"byte_only_mounted_source", kSourceMountedSource, false, true},
      {"byte_only_local_import", kSourceLocalImport, false, true},
      {"tensor_aware_mounted_source", kSourceMountedSource, true, false},
      {"managed_location", kSourceManagedLocation, false, false},
  };
  constexpr char kByteOnly[] = "selection/view requires tensor-aware mounted-source metadata";
  make_service(/*verification=*/false);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  engine_.content = write_pattern(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceRegistryEntry entry;
    entry.kind = c.kind;
    entry.source_path = "/models/m";
    entry.canonical_index_bytes = kWriteIndex;
    entry.source_index_bytes = R"({"b": [0, 32, [8], [1], "torch.float32", 0]})";
    entry.format_kind = 2;  // safetensors
    entry.tensor_aware = c.tensor_aware;
    sources_.upsert(artifact_id_, entry);

    v2::MaterializeIntoTargetRequest subset = request(region);
    subset.mutable_selection()->add_tensor_names("b");
    v2::MaterializeIntoMappedTargetRequest mapped_subset = mapped_request(region);
    mapped_subset.mutable_selection()->add_tensor_names("b");
    const int writes = engine_.writes;
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    const grpc::Status plain = call(subset, &response);
    RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
    const grpc::Status mapped =
        service_->write_into_mapped_target(context, kWritePeer, mapped_subset, response);
    for (const grpc::Status& status : {plain, mapped}) {
      if (c.refuses_subset) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), kByteOnly);
      } else {
        EXPECT_NE(status.error_message(), kByteOnly);
      }
    }
    if (c.refuses_subset) {
      EXPECT_TRUE(outcomes_since(before).empty());
      expect_untouched(memory, region, writes);
    }
    engine_.mapped_plan.reset();

    const grpc::Status whole = call(request(region), &response);
    ASSERT_TRUE(whole.ok()) << whole.error_message();
    EXPECT_EQ(std::string(static_cast<const char*>(memory.ptr), kWriteBytes), write_pattern(1));
    EXPECT_FALSE(engine_.last_read_a_directory);
    std::memcpy(memory.ptr, memory.bytes.data(), kWriteBytes);
    sources_.erase(artifact_id_);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
