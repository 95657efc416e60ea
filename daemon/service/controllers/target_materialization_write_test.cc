// MaterializeIntoTarget's write road over the daemon's own region registry and a scripted store
// engine: the answer of a write, the check of the written bytes, and what a failed or unverified
// write does to the caller's regions.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/controllers/materialization_index_source_utils.h"
#include "daemon/service/controllers/models/target_layout_model.h"
#include "daemon/service/controllers/replica_request_store.h"
#include "daemon/service/controllers/target_materialization_service.h"
#include "daemon/service/controllers/target_materialization_store.h"
#include "daemon/service/rpc_context.h"
#include "daemon/state/region_registry.h"
#include "daemon/state/testing/device_buffer.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using common::otel::testing::attribute_string;
using common::otel::testing::process_recording_meter_provider;
using daemon::testing::DeviceBuffer;
using store::runtime::ingestion::TargetMaterializationResult;
using store::runtime::ingestion::TargetStorageSet;

// Handed to the service as the caller's address in both tests. Nothing is connected to it, since
// the service's methods are called directly.
constexpr char kWritePeer[] = "unix:/run/marrowgate.sock";
constexpr char kWriteTotal[] = "mw_store_materialize_into_target_total";
// Two float32 tensors of 8 elements, 8 * 4 = 32 bytes each, packed back to back: a covers bytes 0
// to 31 and b covers 32 to 63. The engine compares this text byte for byte with what the service
// passes it, so the line break and spaces inside the literal count.
constexpr char kWriteIndex[] = R"({"a": [0, 32, [8], [1], "torch.float32", 0],
                              "b": [32, 32, [8], [1], "torch.float32", 0]})";
// The end of b, 32 + 32. The region, the reference buffer and the patterns all have this size, and
// so do the storages of a request taken together; a change to the index has to be carried over
// here.
constexpr uint64_t kWriteBytes = 64;

// The store engine as the write road reaches it: the index of every artifact, and a write that
// copies `content` into the target storages in order, then fails as scripted (a DataLoss after
// the copy, anything else before it).
class ScriptedTargetEngine final : public ITargetWriteStore, public IReplicaRequestStore {
 public:
  // Has to be set before a plain write. Shorter content leaves the rest of the target as it was.
  std::string content;
  // 1 is answered as a disk source; 2 stands for a peer and also makes the result name a source
  // replica.
  uint8_t source_kind = 1;
  absl::Status failure;
  // Counts entries into the plain write, failed ones included, so an unchanged count proves that
  // the service refused a call before it reached the engine.
  int writes = 0;

  absl::StatusOr<TargetMaterializationResult> materialize_into_target(
      const store::DeviceKey& device, const TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource>) override {
    // The checks below are EXPECTs because an ASSERT returns void and can't stand in a function
    // that returns a value. A mismatch is therefore recorded against the running test while the
    // write carries on.
    ++writes;
    EXPECT_EQ(device.kind, store::DeviceKey::Kind::kGpu);
    EXPECT_EQ(canonical_index_json, kWriteIndex);
    EXPECT_EQ(index_generation, canonical_index_generation(kWriteIndex));
    EXPECT_EQ(storages.total_size, kWriteBytes);
    EXPECT_GT(hints.request_budget_ms, 0);
    // An error other than DataLoss leaves before the copy, so the region's bytes are untouched.
    // The service is expected to tell the two apart: only DataLoss costs the caller the region.
    if (!failure.ok() && !absl::IsDataLoss(failure)) return failure;
    uint64_t at = 0;
    for (const store::TargetStorageBinding& binding : storages.storages) {
      // `at` never passes content.size(), so the subtraction can't wrap. With 64 bytes of content
      // and one storage of 64, n is 64; any further storage would get n = 0.
      const uint64_t n = std::min<uint64_t>(binding.length, content.size() - at);
      // The target address arrives as an integer and is written by the CPU, so this works only for
      // buffers that the host can address.
      std::memcpy(reinterpret_cast<void*>(binding.base_ptr), content.data() + at, n);
      at += n;
    }
    // A scripted DataLoss surfaces here, after the bytes have landed, which imitates a transfer
    // that broke with the target already overwritten.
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
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_into_target(
      const store::DeviceKey&, const store::runtime::ingestion::ResolvedMappedExecutionPlan& plan,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    // Recorded before the scripted failure is returned, so the plan can be inspected in the
    // failing cases too.
    mapped_plan = plan;
    if (!mapped_failure.ok()) return mapped_failure;
    TargetMaterializationResult result;
    result.source_kind = 1;
    result.total_bytes = plan.total_size;
    return result;
  }
  store::MaterializationStrategySettings strategy_settings() override { return {}; }

  // The replica interface requires this method, but a write into a caller's target has no use for
  // it. A road that strayed here would get an error and not a made-up replica.
  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey&, store::loading::MaterializeMode,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    return absl::UnimplementedError("not used");
  }
  // The id is ignored: whichever artifact is asked for has the same two-tensor index.
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    return std::string(kWriteIndex);
  }
  // With no view to be found, a write can only be answered with the canonical index, which is why
  // the tests expect empty view fields.
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view, std::string_view) override {
    return absl::NotFoundError("no views");
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return std::nullopt;
  }
};

// Byte i is i * 7 + seed, cut to 8 bits: seed 1 gives 1, 8, 15 and so on, and at i = 37 the sum
// 260 wraps to 4. Patterns of seeds 1 and 2 differ in every byte, so their hashes tell them apart.
std::string write_pattern(uint8_t seed) {
  std::string bytes(kWriteBytes, '\0');
  for (uint64_t i = 0; i < kWriteBytes; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

class TargetWriteTest : public ::testing::Test {
 protected:
  TargetWriteTest() : registry_(RegionRegistry::Options{}) {
    // Requests name the device by this UUID while regions and storages name it by index 0, so the
    // two have to be tied together before any call.
    gpus_.register_device(0, "GPU-0");
    // The id names the data hash of write_pattern(1), as a sealed artifact's id does.
    DeviceBuffer reference(kWriteBytes, 0);
    std::memcpy(reference.ptr, write_pattern(1).data(), kWriteBytes);
    // Hashes the reference bytes as a single piece at offset 0. This is the layout that request()
    // describes, so a correct write of write_pattern(1) yields the same hash.
    absl::StatusOr<std::string> hash =
        materialization_index_source::compute_target_layout_data_multihash(
            {{reinterpret_cast<uint64_t>(reference.ptr), 0, kWriteBytes}}, kWriteBytes, 0);
    // A constructor can't hold an ASSERT. If hashing fails, the failure is recorded and the id
    // ends up with an empty hash part.
    EXPECT_TRUE(hash.ok()) << hash.status();
    artifact_id_ = absl::StrCat("mi2:index:", hash.value_or(""));
  }

  // Can be called again within a test: the old service is replaced, while the registry, the engine
  // and the recorded metrics carry over. Regions registered earlier therefore stay known, along
  // with their poisoned state.
  void make_service(bool verification) {
    TargetMaterializationService::Dep dep;
    dep.shutting_down = &shutting_down_;
    dep.daemon_id = "daemon-1";
    dep.target_storage.gpu_uuid_registry = &gpus_;
    dep.target_storage.region_registry = &registry_;
    // One engine object serves both roles, so the index the service looks up and the index the
    // write checks come from the same script.
    dep.store = &engine_;
    dep.target_writes = &engine_;
    // Governs only bytes that came from disk; the cases below show that peer bytes are checked
    // with either setting.
    dep.external_target_verification = verification;
    service_ = std::make_unique<TargetMaterializationService>(std::move(dep));
  }

  std::string register_region(const DeviceBuffer& buffer) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionRegistry::RegionKind::kVram;
    spec.device_id = 0;
    // The same process id that the requests carry, so the caller appears as the owner of the
    // region it names.
    spec.owner_pid = getpid();
    spec.size_bytes = kWriteBytes;
    spec.attachment = buffer.handle;
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    // An empty id after a failed registration lets the test go on and fail at the call, with the
    // cause already recorded above.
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
    // The offsets repeat those of the index, so the target is laid out exactly like the artifact
    // and the bytes can be hashed in place.
    for (const auto& [name, at] : {std::pair<const char*, uint64_t>{"a", 0}, {"b", 32}}) {
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(name);
      offset->set_storage_id("s0");
      offset->set_storage_offset(at);
      offset->set_logical_length(32);
    }
    return r;
  }

  // Runs the service method on the calling thread with no server in between, and with a new
  // context for each call. The response is filled in place, so passing the same object twice shows
  // what the second call left in it.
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

  std::atomic<bool> shutting_down_{false};
  store::replica::GpuUuidRegistry gpus_;
  RegionRegistry registry_;
  ScriptedTargetEngine engine_;
  // Declared after the gpu registry, region registry and engine that it holds by pointer. Members
  // are destroyed in reverse order, so the service goes first.
  std::unique_ptr<TargetMaterializationService> service_;
  std::string artifact_id_;
};

TEST_F(TargetWriteTest, WritesAndAnswersWithTheIndexItWrote) {
  make_service(/*verification=*/true);
  DeviceBuffer memory(kWriteBytes, 9);
  const std::string region = register_region(memory);
  // The content whose hash is in artifact_id_, so with verification on this write has to pass.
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
  // The generation is derived from the index text, so the caller can recompute it from the bytes
  // it was given.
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
  // The engine's own DataLoss reaches the caller as INTERNAL, while DATA_LOSS is the answer when
  // the written bytes fail their hash. Other engine errors keep their code. Poisoning follows
  // whether wrong bytes may be in the region: the first case poisons it although the content was
  // right, because the write itself reported a loss.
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
    // A new region for each case, since poison from an earlier one would refuse the call at once.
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
      // Compares the enum with the engine's raw number, so the two numberings have to agree.
      EXPECT_EQ(response.source(), c.source_kind);
      EXPECT_EQ(response.selected_source_replica_id(), c.source_kind == 2 ? "replica-7" : "");
    } else {
      EXPECT_EQ(response.artifact_id(), "");  // nothing answered on failure
    }
    absl::StatusOr<RegionRegistry::RegionDescription> described = registry_.lookup(region);
    ASSERT_TRUE(described.ok()) << described.status();
    EXPECT_EQ(described->poisoned, c.poisoned);

    // The second call is scripted to succeed with the right bytes, so a refusal can come only from
    // the state the first call left on the region.
    engine_.failure = absl::OkStatus();
    engine_.content = write_pattern(1);
    const int writes = engine_.writes;
    status = call(request(region), &response);
    if (c.poisoned) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), "region is poisoned");
      // The refusal comes before the engine is asked, so a poisoned region isn't written again.
      EXPECT_EQ(engine_.writes, writes);
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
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
    // The scripted mapped write puts no bytes into the region, so there would be nothing for a
    // check to verify.
    make_service(/*verification=*/false);
    DeviceBuffer memory(kWriteBytes, 9);
    const std::string region = register_region(memory);
    engine_.mapped_failure = c.failure;
    v2::MaterializeIntoMappedTargetRequest r;
    r.mutable_selection()->set_artifact_id(artifact_id_);
    r.set_device_uuid("GPU-0");
    r.set_pid(getpid());
    r.mutable_copy_plan()->set_version(1);
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    // b first, then a: each in its own storage of the region.
    for (const auto& [name, at] : {std::pair<const char*, uint64_t>{"b", 0}, {"a", 32}}) {
      const std::string out = std::string(name) + ".out";
      v2::StorageEntry* storage = layout->add_storages();
      storage->set_storage_id(out);
      storage->set_device_id(0);
      storage->set_storage_length(32);
      // The position in the region comes from the storage's base. The tensor's own offset within
      // its storage is left unset, as each storage holds one tensor from its start.
      storage->set_mapping_base_offset(at);
      storage->mutable_region_ref()->set_region_id(region);
      storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(out);
      offset->set_storage_id(out);
      offset->set_logical_length(32);
      // Describes the destination in the terms of the source tensor: 8 float32 elements with
      // stride 1, 32 bytes, so the copy needs no slicing or conversion.
      v2::MappedTensorSpec* dst = r.add_dst_tensors();
      dst->set_name(out);
      dst->add_shape(8);
      dst->add_stride(1);
      dst->set_dtype("torch.float32");
      dst->set_logical_length(32);
      // Links the checkpoint name to the destination name. The names differ (b and b.out), so a
      // mix-up of the two can't go unnoticed.
      v2::CopyPlanEntry* copy = r.mutable_copy_plan()->add_entries();
      copy->set_ckpt_name(name);
      copy->set_dst_name(out);
    }
    const size_t before = outcomes();
    v2::MaterializeIntoTargetResponse response;
    RpcContext context("MaterializeIntoMappedTarget", nullptr, false);
    const grpc::Status status = service_->write_into_mapped_target(context, kWritePeer, r, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(outcomes_since(before),
              std::vector<std::string>{absl::StrCat(status.ok() ? "ok" : "error", "/", c.reason)});
    // Holds for the failing cases as well, as the engine records the plan before it fails. It has
    // to be an ASSERT because the plan is dereferenced next.
    ASSERT_TRUE(engine_.mapped_plan.has_value());
    const auto& plan = *engine_.mapped_plan;
    EXPECT_EQ(plan.storages.size(), 2u);
    EXPECT_EQ(plan.total_size, kWriteBytes);
    ASSERT_TRUE(plan.source_bound_strategy_plan.has_value());
    EXPECT_FALSE(plan.source_bound_strategy_plan->collective_only);
    EXPECT_NE(plan.source_bound_strategy_plan->kind,
              store::materialization::SourceBoundExecutionKind::kPureCollective);
    // The plan has to carry fallback segments, so that an executor has a way to move the bytes
    // without a collective.
    EXPECT_FALSE(plan.source_bound_strategy_plan->executor_fallback_map.segments.empty());
    if (status.ok()) {
      EXPECT_EQ(response.generation(), canonical_index_generation(kWriteIndex));
      EXPECT_EQ(response.canonical_index_bytes(), kWriteIndex);
      EXPECT_TRUE(response.view_index_bytes().empty());
    }
    absl::StatusOr<RegionRegistry::RegionDescription> described = registry_.lookup(region);
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(described->poisoned, c.poisoned);
    // Without the reset, a later case that never reached the engine would pass on this round's
    // plan.
    engine_.mapped_plan.reset();
  }
}

}  // namespace
}  // namespace marrowgate::daemon
