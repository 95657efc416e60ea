// CreateOwnedBinding and RefillOwnedBinding through copy plans and binding realization plans, on
// the simulated GPU, over a scripted store engine that writes exactly the byte ranges of the plan
// it is handed; and the caches of resolved realization plans and execution templates.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/owned_bindings/owned_binding_plan_cache.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/core/worker_identity.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "grpcpp/test/server_context_test_spouse.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace ob = owned_binding;
namespace op = ::marrowgate::operation::v1;
using store::runtime::ingestion::ResolvedMappedExecutionPlan;
using store::runtime::ingestion::TargetMaterializationResult;
using store::runtime::ingestion::TargetStorageSet;
using store::components::testing::FakeGlobalStoreClient;
namespace gs = ::marrowgate::global_store::v1;

constexpr char kUuid[] = "GPU-fill-0";
// The source: tensors a and b, 32 bytes each, in canonical order.
constexpr char kSourceIndex[] = R"({"a": [0, 32, [8], [1], "torch.float32", 0],
                                    "b": [32, 32, [8], [1], "torch.float32", 0]})";
// The binding: b.out in its first storage, a.out in its second.
constexpr char kTargetIndex[] = R"({"a.out": [32, 32, [8], [1], "torch.float32", 0],
                                    "b.out": [0, 32, [8], [1], "torch.float32", 0]})";

std::string pattern(uint8_t seed) {
  std::string bytes(64, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 3 + seed);
  return bytes;
}

// Copies `length` bytes of `from` to `at` in the target byte space of `storages`.
void write_target(const std::vector<store::TargetStorageBinding>& storages, uint64_t at,
                  const char* from, uint64_t length) {
  uint64_t start = 0;
  for (const store::TargetStorageBinding& s : storages) {
    const uint64_t end = start + s.length;
    if (at < end && length > 0) {
      const uint64_t n = std::min(length, end - at);
      ASSERT_TRUE(cuda::memcpy(reinterpret_cast<void*>(s.base_ptr + (at - start)), from, n,
                               cuda::cudaMemcpyHostToDevice)
                      .ok());
      at += n;
      from += n;
      length -= n;
    }
    start = end;
  }
  ASSERT_EQ(length, 0u) << "a segment past the target";
}

// Every artifact has kSourceIndex and the bytes `content`; a mapped write takes, as the engine
// does, a generic map covering its target without gaps, copies its segments (source offsets into
// `content`, destination offsets into the target byte space), zeroes its pads and keeps the plan
// it got.
class ScriptedSourceEngine final : public IRequestDiskSources,
                                   public IReplicaRequestStore,
                                   public ITargetWriteStore {
 public:
  std::string content = pattern(1);
  std::string index = kSourceIndex;  // of every artifact
  std::vector<ResolvedMappedExecutionPlan> mapped_plans;
  int plain_writes = 0;
  absl::Status plain_write_failure;  // what every plain write answers while it is set
  store::MaterializationStrategySettings settings;
  // With a disk path every artifact lies in that directory, described as below.
  std::optional<std::string> disk_path;
  std::optional<bool> tensor_aware;
  std::optional<std::string> source_index_json;
  store::loading::MaterializeHints last_hints;  // of the last write
  std::function<void()> during_plain_write;     // runs in every plain write, before its bytes
  TargetMaterializationResult figures;          // what every write reports beside its source

  absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id, bool,
                                                bool) override {
    RequestDiskResolution r;
    r.artifact_id = std::string(artifact_id);
    r.global_store_connected = true;  // the store engine knows the index
    r.disk_path = disk_path;
    return r;
  }
  absl::StatusOr<RequestDiskDescription> describe(const std::string&, bool) override {
    RequestDiskDescription d;
    d.tensor_aware = tensor_aware;
    d.record.source_index_json = source_index_json;
    return d;
  }
  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey&, store::loading::MaterializeMode,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    return index;
  }
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view, std::string_view) override {
    return absl::NotFoundError("no views");
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return std::nullopt;
  }

  absl::StatusOr<TargetMaterializationResult> materialize_into_target(
      const store::DeviceKey&, const TargetStorageSet& storages, std::string_view, uint64_t,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource>) override {
    last_hints = hints;
    ++plain_writes;
    if (during_plain_write) during_plain_write();
    if (!plain_write_failure.ok()) return plain_write_failure;
    write_target(storages.storages, 0, content.data(), storages.total_size);
    TargetMaterializationResult result = figures;
    result.source_kind = 1;
    return result;
  }
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_into_target(
      const store::DeviceKey&, const ResolvedMappedExecutionPlan& plan,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource>) override {
    last_hints = hints;
    mapped_plans.push_back(plan);
    if (!plan.source_bound_strategy_plan.has_value()) {
      return absl::InvalidArgumentError("no strategy plan");
    }
    absl::StatusOr<store::loader::ByteRangeMap> map =
        store::loader::make_byte_range_map(plan.source_bound_strategy_plan->executor_fallback_map);
    if (!map.ok()) return map.status();
    for (const store::loader::ByteRangeSegment& s : map->segments) {
      if (s.kind != store::loader::ByteRangeSegmentKind::kSource) {
        const std::string zeros(s.length, '\0');
        write_target(plan.storages, s.dst_offset, zeros.data(), s.length);
        continue;
      }
      if (s.src_offset + s.length > content.size()) return absl::OutOfRangeError("source");
      write_target(plan.storages, s.dst_offset, content.data() + s.src_offset, s.length);
    }
    TargetMaterializationResult result = figures;
    result.source_kind = 1;
    return result;
  }
  store::MaterializationStrategySettings strategy_settings() override { return settings; }
};

class OwnedBindingFillTest : public ::testing::Test {
 protected:
  OwnedBindingFillTest() {
    gpus_.register_device(0, kUuid);
    identity_.set_kernel_identity("daemon-a");
  }

  void SetUp() override {
    ASSERT_TRUE(cuda::is_fake_backend());
    make_service(nullptr);
  }
  void make_service(std::shared_ptr<FakeGlobalStoreClient> global_store,
                    common::AsyncRuntime* runtime = nullptr) {
    OwnedBindingService::Dep dep;
    dep.async_runtime = runtime;
    dep.global_store = std::move(global_store);
    dep.bindings = &bindings_;
    dep.gpu_uuids = &gpus_;
    dep.worker_identity = &identity_;
    dep.handle_leases = handle_leases_;
    dep.lip_manager = &lip_;
    if (targets_ != nullptr) {
      dep.capability_keys = &keys_;
      dep.targets = targets_.get();
    }
    dep.disk_sources = &engine_;
    dep.replica_store = &engine_;
    dep.target_writes = &engine_;
    dep.daemon_id = "daemon-a";
    dep.daemon_session_id = "session-1";
    dep.serving_prefetch = serving_prefetch_;
    dep.new_binding_id = new_binding_id_;
    service_ = std::make_unique<OwnedBindingService>(std::move(dep));
  }

  template <typename Req, typename Resp>
  grpc::Status call(grpc::Status (OwnedBindingService::*method)(RpcContext&, const Req&, Resp&),
                    const Req& request, Resp& response) {
    RpcContext rpc("Binding", &server_context_, false);
    return (service_.get()->*method)(rpc, request, response);
  }

  // A mapped binding over two 32-byte storages, b.out then a.out, each copied whole from its
  // source tensor.
  static v2::CreateOwnedBindingRequest mapped_request(const std::string& artifact_id) {
    v2::CreateOwnedBindingRequest r;
    r.mutable_source_selection()->set_artifact_id(artifact_id);
    r.set_binding_layout_id("layout-fill");
    r.set_pid(getpid());
    r.set_device_uuid(kUuid);
    r.set_target_index_bytes(kTargetIndex);
    r.mutable_copy_plan()->set_version(1);
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    for (const char* name : {"b", "a"}) {
      const std::string out = absl::StrCat(name, ".out");
      v2::StorageEntry* storage = layout->add_storages();
      storage->set_storage_id(out);
      storage->set_storage_length(32);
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

  // a into a.out, b into b.out, as a realization.
  static v2::BindingRealizationPlan realization() {
    v2::BindingRealizationPlan plan;
    plan.set_version(1);
    for (const char* name : {"a", "b"}) {
      v2::BindingRealizationEntry* entry = plan.add_entries();
      entry->set_op_kind(v2::BINDING_REALIZATION_OP_KIND_COPY);
      entry->set_source_name(name);
      entry->set_dst_name(absl::StrCat(name, ".out"));
    }
    return plan;
  }

  std::string create(const std::string& artifact_id) {
    v2::CreateOwnedBindingResponse response;
    grpc::Status status =
        call(&OwnedBindingService::create_owned_binding, mapped_request(artifact_id), response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.binding_id();
  }

  BindingRegistry::RecordHandle record(const std::string& id) {
    absl::StatusOr<BindingRegistry::RecordHandle> found = bindings_.find(id);
    EXPECT_TRUE(found.ok()) << found.status();
    return found.value_or(nullptr);
  }
  std::string value_id(const std::string& id) {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    return r->binding_value_id;
  }
  uint64_t device_address(const std::string& id) {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    return reinterpret_cast<uint64_t>(r->device_allocation->device_ptr);
  }
  std::string bytes_of(const std::string& id) {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    std::string out(r->device_allocation->size, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), r->device_allocation->device_ptr, out.size(),
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
    return out;
  }
  // What the mapping places: b's bytes, then a's.
  static std::string placed(const std::string& source) {
    return source.substr(32, 32) + source.substr(0, 32);
  }

  grpc::ServerContext server_context_;
  store::replica::GpuUuidRegistry gpus_;
  WorkerIdentity identity_;
  BindingRegistry bindings_;
  testing::FakeReplicaExports exports_;
  testing::FakeUseLeases use_leases_;
  LifecycleKernel kernel_{"daemon-a", [] { return absl::Now(); }};
  HandleLeaseRegistry leases_{&exports_, &use_leases_, &kernel_, {}};
  HandleLeaseRegistry* handle_leases_ = &leases_;  // set before make_service()
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{std::make_shared<testing::FakeLipStore>(64 * 1024), &regions_};
  // Values are published when a publication service is set (before make_service()).
  capability_token::CapabilityTokenKeys keys_{{1, "fill-test-secret"}, {}};
  std::unique_ptr<TargetMaterializationService> targets_;
  ScriptedSourceEngine engine_;
  ServingPrefetchOptions serving_prefetch_;  // set before make_service()
  std::function<absl::StatusOr<std::string>()> new_binding_id_;  // empty: random ids
  std::unique_ptr<OwnedBindingService> service_;
};

TEST_F(OwnedBindingFillTest, CopyPlanBindingsAreCreatedAndRefilledWithTheBytesThePlanPlaces) {
  const std::string id = create("cgid:fill-source-1");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(bytes_of(id), placed(pattern(1)));
  ASSERT_EQ(engine_.mapped_plans.size(), 1u);
  EXPECT_EQ(engine_.plain_writes, 0);
  EXPECT_EQ(engine_.mapped_plans[0].storages.at(0).base_ptr, device_address(id));
  {
    // The refill writes the same destinations again: the record keeps the plan.
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    EXPECT_TRUE(r->has_copy_plan);
    EXPECT_EQ(r->copy_plan.entries_size(), 2);
    EXPECT_EQ(r->dst_tensors.size(), 2u);
  }

  engine_.content = pattern(50);
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-source-2");
  v2::RefillOwnedBindingResponse response;
  grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(response.current_value().source_artifact_id(), "cgid:fill-source-2");
  EXPECT_EQ(bytes_of(id), placed(pattern(50)));
  EXPECT_EQ(engine_.mapped_plans.size(), 2u);
  EXPECT_EQ(engine_.plain_writes, 0);
}

// A mapped binding whose target index is an "mi2:" source's own index is written as one plain
// target; an "mi2:" source of another index falls back to the copy plan, saying why; another id
// is never tried directly.
TEST_F(OwnedBindingFillTest, AnMi2SourceOfTheBindingsOwnIndexIsWrittenDirectly) {
  const std::string index_hash =
      common::compute_index_multihash(std::string_view(kTargetIndex), "").value_or("");
  ASSERT_FALSE(index_hash.empty());
  common::memory::testing::LogCapture log;
  engine_.index = kTargetIndex;
  const std::string direct = create(absl::StrCat("mi2:", index_hash, ":bdata"));
  EXPECT_EQ(engine_.plain_writes, 1);
  EXPECT_TRUE(engine_.mapped_plans.empty());
  EXPECT_EQ(bytes_of(direct), pattern(1));  // the source is already the binding's image
  EXPECT_EQ(log.count("mapped_direct_byte_space=1 mapped_direct_plan_attempted=1"), 1);

  engine_.index = kSourceIndex;
  const std::string other = create("mi2:bother:bdata");
  EXPECT_EQ(engine_.plain_writes, 1);
  EXPECT_EQ(engine_.mapped_plans.size(), 1u);
  EXPECT_EQ(bytes_of(other), placed(pattern(1)));
  EXPECT_EQ(log.count("direct_target_plan_rejected artifact_id=mi2:bother:bdata"), 1);

  create("cgid:fill-not-mi2");
  EXPECT_EQ(log.count("mapped_direct_plan_attempted=0"), 1);
  EXPECT_EQ(engine_.mapped_plans.size(), 2u);
}

// A realization refill writes the plan's bytes and leaves the value to the client (MUTABLE under
// a fresh epoch). The second binding of the same layout refilled by the same plan reuses the
// resolved plan and the execution template, and the template writes the second binding's memory,
// never the first's, whose addresses it was built with.
TEST_F(OwnedBindingFillTest, ARealizationTemplateIsReboundToTheBindingItWrites) {
  const std::string first = create("cgid:fill-realize-base");
  const std::string second = create("cgid:fill-realize-base");
  ASSERT_NE(device_address(first), device_address(second));
  const std::string first_before = bytes_of(first);
  engine_.mapped_plans.clear();

  common::memory::testing::LogCapture log;
  auto refill = [&](const std::string& id) {
    v2::RefillOwnedBindingRequest r;
    r.set_binding_id(id);
    r.set_artifact_id("cgid:fill-realize-source");
    *r.mutable_realization_plan() = realization();
    v2::RefillOwnedBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::refill_owned_binding, r, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  };
  engine_.content = pattern(90);
  const v2::RefillOwnedBindingResponse one = refill(first);
  EXPECT_EQ(one.state(), v2::BINDING_STATE_MUTABLE);
  EXPECT_FALSE(one.update_epoch().empty());
  EXPECT_FALSE(one.has_current_value());
  EXPECT_TRUE(one.binding_current_value_publication_token().empty());
  EXPECT_EQ(bytes_of(first), placed(pattern(90)));
  EXPECT_EQ(log.count("execution_template_cache_hit=0"), 1);

  engine_.content = pattern(120);
  const v2::RefillOwnedBindingResponse two = refill(second);
  EXPECT_EQ(two.state(), v2::BINDING_STATE_MUTABLE);
  EXPECT_EQ(log.count("mapped_plan_cache_hit=1"), 1);
  EXPECT_EQ(log.count("execution_template_cache_hit=1 build_resolved_plan_sec=0"), 1);
  ASSERT_EQ(engine_.mapped_plans.size(), 2u);
  EXPECT_EQ(engine_.mapped_plans[1].storages.at(0).base_ptr, device_address(second));
  EXPECT_EQ(bytes_of(second), placed(pattern(120)));
  EXPECT_EQ(bytes_of(first), placed(pattern(90)));  // untouched by the second refill
  EXPECT_NE(first_before, placed(pattern(90)));

  // A mutable binding takes no refill until the update cycle ends.
  v2::RefillOwnedBindingRequest again;
  again.set_binding_id(first);
  again.set_artifact_id("cgid:fill-realize-source");
  v2::RefillOwnedBindingResponse refused;
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, again, refused).error_message(),
            "binding is mutable");
}

// A refill whose write fails answers by the collective policy it ran under: a required
// collective the engine refused before writing leaves the value as it was (not eligible); a
// failure inside the collective execution is a FAILED_PRECONDITION tagged execution_failed,
// whatever the engine's code; any other failure keeps its own code. All but the first leave the
// binding DIRTY.
TEST_F(OwnedBindingFillTest, AFailedRefillWriteAnswersByItsCollectivePolicy) {
  engine_.index = kTargetIndex;  // the source is the binding's image: a plain write
  const std::string source = absl::StrCat(
      "mi2:", common::compute_index_multihash(std::string_view(kTargetIndex), "").value_or(""),
      ":bdata");
  const std::string in_collective = "materialize_into_target collective execution failed: boom";
  struct Case {
    const char* name;
    v2::CollectivePolicy policy;
    absl::Status failure;
    grpc::StatusCode code;
    const char* tag;  // nullptr: none
    bool dirty;
    const char* message = nullptr;  // nullptr: the failure's own
  };
  const Case cases[] = {
      {"required, refused before the write", v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE,
       absl::FailedPreconditionError("collective requested but no collective source"),
       grpc::StatusCode::FAILED_PRECONDITION, "not_eligible", false},
      {"required, failed in the collective", v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE,
       absl::DataLossError(in_collective), grpc::StatusCode::FAILED_PRECONDITION,
       "execution_failed", true},
      {"collective first, failed in the collective", v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST,
       absl::UnavailableError(in_collective), grpc::StatusCode::FAILED_PRECONDITION,
       "execution_failed", true},
      {"required, failed otherwise", v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE,
       absl::UnavailableError("disk read failed"), grpc::StatusCode::UNAVAILABLE, nullptr, true},
      {"no collective", v2::COLLECTIVE_POLICY_UNSPECIFIED, absl::DataLossError(in_collective),
       grpc::StatusCode::INTERNAL, nullptr, true},
      {"required, written without the collective", v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE,
       absl::OkStatus(), grpc::StatusCode::FAILED_PRECONDITION, "not_eligible", true,
       "collective requested but the source-bound path was not eligible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.plain_write_failure = absl::OkStatus();
    const std::string id = create(source);
    ASSERT_FALSE(id.empty());
    std::string value_id;
    {
      BindingRegistry::RecordHandle r = record(id);
      absl::MutexLock lock(&r->mu);
      value_id = r->binding_value_id;
    }
    engine_.plain_write_failure = c.failure;
    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(id);
    refill.set_artifact_id(source);
    refill.set_collective_policy(c.policy);
    if (c.policy != v2::COLLECTIVE_POLICY_UNSPECIFIED) {
      v2::CollectiveLoadGroup* group =
          refill.mutable_execution_topology()->mutable_collective_load_group();
      group->set_group_id("group-1");
      group->set_world_size(2);
    }
    grpc::ServerContext server;
    RpcContext rpc("RefillOwnedBinding", &server, false);
    v2::RefillOwnedBindingResponse response;
    grpc::Status status = service_->refill_owned_binding(rpc, refill, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message != nullptr ? c.message : c.failure.message());
    const std::multimap<std::string, std::string> trailing =
        grpc::testing::ServerContextTestSpouse(&server).GetTrailingMetadata();
    auto tag = trailing.find("mw.collective_failure_class");
    if (c.tag == nullptr) {
      EXPECT_EQ(tag, trailing.end());
    } else {
      ASSERT_NE(tag, trailing.end());
      EXPECT_EQ(tag->second, c.tag);
      EXPECT_EQ(trailing.count("mw.collective_failure_class"), 1u);
    }
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    if (c.dirty) {
      EXPECT_EQ(r->state, v2::BINDING_STATE_DIRTY);
      EXPECT_TRUE(r->binding_value_id.empty());
    } else {
      EXPECT_EQ(r->state, v2::BINDING_STATE_READY_ARTIFACT);
      EXPECT_EQ(r->binding_value_id, value_id);
    }
  }
}

// A refill the serving policy refuses after its bytes were written: the memory no longer holds the
// old value, so the binding is dirty, and the policy's refusal is the answer.
TEST_F(OwnedBindingFillTest, ARefillTheServingPolicyRefusesLeavesTheBindingDirty) {
  const std::string id = create("cgid:fill-source-1");
  ASSERT_FALSE(id.empty());
  engine_.content = pattern(60);
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-source-2");
  refill.mutable_serving_artifact_policy()->set_require_manifest(true);  // the source has none
  v2::RefillOwnedBindingResponse response;
  grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, response);
  // The policy's DATA_LOSS, as the wire carries it.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_TRUE(absl::StartsWith(
      status.error_message(),
      "serving artifact is missing manifest tensor referenced by serving_manifest_ref: "))
      << status.error_message();
  EXPECT_EQ(bytes_of(id), placed(pattern(60)));
  BindingRegistry::RecordHandle r = record(id);
  absl::MutexLock lock(&r->mu);
  EXPECT_EQ(r->state, v2::BINDING_STATE_DIRTY);
  EXPECT_TRUE(r->binding_value_id.empty());
  EXPECT_FALSE(r->refill_in_progress);
}

// The reply's diagnostics carry what the engine reports of the write, on both refill roads.
TEST_F(OwnedBindingFillTest, ARefillReportsTheWritesOwnFigures) {
  engine_.figures.fallback_bytes = 7;
  engine_.figures.residual_bytes = 5;
  engine_.figures.actual_local_typed_bytes = 64;
  engine_.figures.actual_generic_backend_bytes = 3;
  engine_.figures.collective_skip_reason = "no_group";
  engine_.figures.direct_write_supported = true;
  engine_.figures.dominant_executor = "local_typed";
  for (const bool with_plan : {false, true}) {
    SCOPED_TRACE(with_plan ? "execution only" : "ordinary");
    const std::string id = create("cgid:fill-figures-base");
    ASSERT_FALSE(id.empty());
    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(id);
    refill.set_artifact_id("cgid:fill-figures-source");
    if (with_plan) *refill.mutable_realization_plan() = realization();
    v2::RefillOwnedBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const v2::ExecutionDiagnostics& d = response.execution_diagnostics();
    EXPECT_EQ(d.fallback_bytes(), 7u);
    EXPECT_EQ(d.residual_bytes(), 5u);
    EXPECT_EQ(d.actual_local_typed_bytes(), 64u);
    EXPECT_EQ(d.actual_generic_backend_bytes(), 3u);
    EXPECT_EQ(d.collective_skip_reason(), "no_group");
    EXPECT_TRUE(d.direct_write_supported());
    EXPECT_EQ(d.dominant_executor(), "local_typed");
    EXPECT_FALSE(d.collective_used());
  }
}

// A group of more members than the host's GPUs (the simulated GPU has four) is refused before
// anything is made for it: the value the binding holds stays, and no group record exists.
TEST_F(OwnedBindingFillTest, ARefillNamingAGroupLargerThanTheHostIsRefusedAtOnce) {
  const std::string id = create("cgid:fill-group-base");
  ASSERT_FALSE(id.empty());
  std::string value_id;
  {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    value_id = r->binding_value_id;
  }
  for (const uint32_t world : {5u, 1048576u, 4294967295u}) {
    SCOPED_TRACE(world);
    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(id);
    refill.set_artifact_id("cgid:fill-group-source");
    v2::CollectiveLoadGroup* group =
        refill.mutable_execution_topology()->mutable_collective_load_group();
    group->set_group_id("huge");
    group->set_world_size(world);
    group->set_rank(world - 1);
    v2::RefillOwnedBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              absl::StrCat("execution_topology.collective_load_group.world_size=", world,
                           " exceeds the 4 GPUs this host can join"));
    EXPECT_EQ(store::replica::collective_mapped_target_group_count(), 0u);
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    EXPECT_EQ(r->state, v2::BINDING_STATE_READY_ARTIFACT);
    EXPECT_EQ(r->binding_value_id, value_id);
  }
}

// The source policy is resolved before the collective policy: a refill breaking both is refused
// for its source policy, and the binding keeps its value. Each alone is refused for itself.
TEST_F(OwnedBindingFillTest, ARefillBreakingBothPoliciesIsRefusedForItsSourcePolicy) {
  const std::string id = create("cgid:fill-policy-base");
  ASSERT_FALSE(id.empty());
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-policy-source");
  refill.set_collective_policy(v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE);  // and no group
  refill.mutable_source_policy()->set_preference(v2::SOURCE_PREFERENCE_PREFER_P2P);
  refill.mutable_source_policy()->set_allow_p2p(false);
  struct Case {
    const char* name;
    bool collective_broken;
    bool source_broken;
    const char* message;
  };
  const Case cases[] = {
      {"both", true, true, "source_policy disallows P2P but preference=PREFER_P2P was requested"},
      {"source only", false, true,
       "source_policy disallows P2P but preference=PREFER_P2P was requested"},
      {"collective only", true, false,
       "collective_policy requires execution_topology.collective_load_group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refill.set_collective_policy(c.collective_broken ? v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE
                                                     : v2::COLLECTIVE_POLICY_UNSPECIFIED);
    refill.mutable_source_policy()->set_allow_p2p(!c.source_broken);
    v2::RefillOwnedBindingResponse response;
    grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    EXPECT_EQ(r->state, v2::BINDING_STATE_READY_ARTIFACT);
  }
}

// A refill cancels the promotion job of the value it overwrites before it writes, naming why; the
// job, run later, leaves the new contents alone.
TEST_F(OwnedBindingFillTest, ARefillCancelsThePromotionJobOfTheValueItOverwrites) {
  struct Case {
    const char* name;
    bool realization;
    const char* reason;
  };
  const Case cases[] = {
      {"ordinary", false, "binding refill started"},
      {"execution only", true, "binding refill entered mutable execution-only state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::AsyncRuntime runtime(common::AsyncRuntime::Options{1, 0, "refill-test"});
    make_service(nullptr, &runtime);
    absl::Notification go;
    runtime.cpu_executor()->add([&go] { go.WaitForNotification(); });  // the one CPU thread
    const std::string id = create("cgid:fill-job-base");
    v2::StartPromoteBindingCurrentValueRequest start;
    start.set_binding_id(id);
    start.set_binding_value_id(value_id(id));
    v2::StartPromoteBindingCurrentValueResponse started;
    ASSERT_TRUE(
        call(&OwnedBindingService::start_promote_binding_current_value, start, started).ok());
    ASSERT_EQ(started.status().state(), v2::BINDING_PROMOTION_JOB_STATE_PENDING);

    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(id);
    refill.set_artifact_id("cgid:fill-job-source");
    if (c.realization) *refill.mutable_realization_plan() = realization();
    v2::RefillOwnedBindingResponse refilled;
    grpc::Status status = call(&OwnedBindingService::refill_owned_binding, refill, refilled);
    ASSERT_TRUE(status.ok()) << status.error_message();

    v2::GetBindingPromotionStatusRequest get;
    get.set_verification_job_id(started.status().verification_job_id());
    v2::GetBindingPromotionStatusResponse got;
    ASSERT_TRUE(call(&OwnedBindingService::get_binding_promotion_status, get, got).ok());
    EXPECT_EQ(got.status().state(), v2::BINDING_PROMOTION_JOB_STATE_CANCELED);
    EXPECT_EQ(got.status().failure_reason(), c.reason);
    go.Notify();
    ASSERT_TRUE(runtime.drain(absl::Now() + absl::Seconds(60)).ok());
    ASSERT_TRUE(call(&OwnedBindingService::get_binding_promotion_status, get, got).ok());
    EXPECT_EQ(got.status().state(), v2::BINDING_PROMOTION_JOB_STATE_CANCELED);
  }
  make_service(nullptr);
}

// A refill rewrites memory a promoted value's registration serves: the registration goes before
// the write, or peers would read the new bytes under the old value's artifact id.
TEST_F(OwnedBindingFillTest, ARefillTakesDownThePromotedValuesRegistration) {
  const std::string id = create("cgid:fill-promoted-base");
  v2::PromoteBindingCurrentValueRequest promote;
  promote.set_binding_id(id);
  promote.set_binding_value_id(value_id(id));
  v2::PromoteBindingCurrentValueResponse promoted;
  grpc::Status status =
      call(&OwnedBindingService::promote_binding_current_value, promote, promoted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const std::string artifact = promoted.artifact_descriptor().artifact_id();
  ASSERT_TRUE(lip_.find_lease({artifact, "", 0}).has_value());

  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-promoted-source");
  v2::RefillOwnedBindingResponse refilled;
  status = call(&OwnedBindingService::refill_owned_binding, refill, refilled);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(lip_.find_lease({artifact, "", 0}).has_value());
}

// A layout with padding between its tensors (an import's canonical layout aligns them) is written
// whole: each tensor's bytes where the layout puts them and the gap zeroed, by a copy-plan create
// and by a realization refill, which once handed the engine a map with a gap.
TEST_F(OwnedBindingFillTest, TheGapBetweenALayoutsTensorsIsWrittenAsPadding) {
  v2::CreateOwnedBindingRequest request = mapped_request("cgid:fill-gap-base");
  request.set_target_index_bytes(R"({"a.out": [0, 32, [8], [1], "torch.float32", 0],
                                     "b.out": [48, 32, [8], [1], "torch.float32", 0]})");
  // a.out's storage holds 16 bytes past the tensor: the gap before b.out's.
  v2::TargetLayout* layout = request.mutable_target_layout();
  layout->clear_storages();
  layout->clear_offsets();
  for (const auto& [name, length] : {std::pair<const char*, uint64_t>{"a.out", 48}, {"b.out", 32}}) {
    v2::StorageEntry* storage = layout->add_storages();
    storage->set_storage_id(name);
    storage->set_storage_length(length);
    v2::TargetTensorOffset* offset = layout->add_offsets();
    offset->set_name(name);
    offset->set_storage_id(name);
    offset->set_logical_length(32);
  }
  auto expected = [](const std::string& source) {
    return source.substr(0, 32) + std::string(16, '\0') + source.substr(32, 32);
  };
  v2::CreateOwnedBindingResponse created;
  grpc::Status status = call(&OwnedBindingService::create_owned_binding, request, created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const std::string id = created.binding_id();
  EXPECT_EQ(bytes_of(id), expected(pattern(1)));

  {
    BindingRegistry::RecordHandle r = record(id);
    absl::MutexLock lock(&r->mu);
    const std::string stale(r->device_allocation->size, '\xee');
    ASSERT_TRUE(cuda::memcpy(r->device_allocation->device_ptr, stale.data(), stale.size(),
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
  }
  engine_.content = pattern(70);
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-gap-source");
  *refill.mutable_realization_plan() = realization();
  v2::RefillOwnedBindingResponse response;
  status = call(&OwnedBindingService::refill_owned_binding, refill, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.state(), v2::BINDING_STATE_MUTABLE);
  EXPECT_EQ(bytes_of(id), expected(pattern(70)));
}

// A group member's create stages its value: the memory is the staged value's, the group is told
// it is prepared, and the acquirer's token is fresh random bytes, not the ids the reply shows,
// and in no log line. A failed report leaves no binding behind.
// Both roads of a fill (a copy plan lowered to the binding, and a layout that is the source's
// byte image) write the same source-read settings; a source read from its directory through the
// directory's own layout is read from the disk only.
TEST_F(OwnedBindingFillTest, EveryFillRoadWritesTheSourceReadHints) {
  const std::string image = absl::StrCat(
      "mi2:", common::compute_index_multihash(std::string_view(kTargetIndex), "").value_or(""),
      ":bdata");
  int n = 0;
  for (const bool direct : {false, true}) {
    for (const bool disk : {false, true}) {
      SCOPED_TRACE(absl::StrCat(direct ? "byte image" : "copy plan", disk ? ", on disk" : ""));
      engine_.index = direct ? kTargetIndex : kSourceIndex;
      engine_.disk_path = disk ? std::optional<std::string>(::testing::TempDir()) : std::nullopt;
      engine_.source_index_json = disk ? std::optional<std::string>(kSourceIndex) : std::nullopt;
      const int plain = engine_.plain_writes;
      ASSERT_FALSE(create(direct ? image : absl::StrCat("cgid:fill-hints-", n++)).empty());
      EXPECT_EQ(engine_.plain_writes, plain + (direct ? 1 : 0));
      const store::loading::MaterializeHints& hints = engine_.last_hints;
      EXPECT_EQ(hints.leading_source_read, 0);
      EXPECT_EQ(hints.source_read_mode, 3);
      EXPECT_EQ(hints.disk_source_marker, disk ? 2 : 1);
      EXPECT_EQ(hints.source_preference == store::loading::SourcePreference::kPreferDisk, disk);
      EXPECT_EQ(hints.allow_p2p, !disk);
      EXPECT_EQ(hints.request_budget_ms, 600000);  // the call has no deadline
      EXPECT_EQ(hints.transport_wait_timeout_ms, 600000);
    }
  }
}

// A directory the daemon knows only as bytes has no tensors to select or realize from.
TEST_F(OwnedBindingFillTest, AByteOnlyDirectoryRefusesViewsAndRealizations) {
  const std::string id = create("cgid:fill-bytes");
  ASSERT_FALSE(id.empty());
  engine_.disk_path = ::testing::TempDir();
  engine_.tensor_aware = false;
  v2::CreateOwnedBindingRequest viewed = mapped_request("cgid:fill-bytes");
  viewed.mutable_source_selection()->set_view_id("tp0");
  v2::CreateOwnedBindingResponse created;
  grpc::Status refused = call(&OwnedBindingService::create_owned_binding, viewed, created);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(),
            "selection/view requires tensor-aware mounted-source metadata");
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-bytes");
  *refill.mutable_realization_plan() = realization();
  v2::RefillOwnedBindingResponse refilled;
  refused = call(&OwnedBindingService::refill_owned_binding, refill, refilled);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(),
            "binding realization requires tensor-aware mounted-source metadata");
  EXPECT_EQ(bindings_.size(), 1u);
  BindingRegistry::RecordHandle r = record(id);
  absl::MutexLock lock(&r->mu);
  EXPECT_EQ(r->state, v2::BINDING_STATE_READY_ARTIFACT);
}

// Every road of a create plans the layout's byte space before memory is taken: a layout of no
// bytes never reaches the allocation, on a copy plan or on a plain write.
TEST_F(OwnedBindingFillTest, ACreateOfNoBytesIsRefusedByItsPlanBeforeAnyMemory) {
  auto plain = [](v2::CreateOwnedBindingRequest r) {
    r.clear_copy_plan();
    r.clear_dst_tensors();
    return r;
  };
  v2::CreateOwnedBindingRequest empty_tensor = plain(mapped_request("cgid:fill-empty"));
  empty_tensor.set_target_index_bytes(R"({"z.out": [0, 0, [0], [1], "torch.float32", 0]})");
  v2::TargetLayout* layout = empty_tensor.mutable_target_layout();
  layout->clear_storages();
  layout->clear_offsets();
  v2::StorageEntry* storage = layout->add_storages();
  storage->set_storage_id("z.out");
  storage->set_storage_length(4);
  v2::TargetTensorOffset* offset = layout->add_offsets();
  offset->set_name("z.out");
  offset->set_storage_id("z.out");
  offset->set_logical_length(0);
  struct Case {
    const char* name;
    v2::CreateOwnedBindingRequest request;
    const char* index;  // of the source
    const char* message;
  };
  const auto zero_storage = [](v2::CreateOwnedBindingRequest r) {
    for (v2::StorageEntry& s : *r.mutable_target_layout()->mutable_storages()) {
      s.set_storage_length(0);
    }
    return r;
  };
  const Case cases[] = {
      {"copy plan into storages of no bytes", zero_storage(mapped_request("cgid:fill-empty")),
       kSourceIndex, "storage_length must be non-zero"},
      {"plain write into storages of no bytes",
       zero_storage(plain(mapped_request("cgid:fill-empty"))), kTargetIndex,
       "storage_length must be non-zero"},
      {"plain write of a source of no bytes", empty_tensor,
       R"({"z.out": [0, 0, [0], [1], "torch.float32", 0]})",
       "storage_length must span logical byte space"},
  };
  common::memory::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.index = c.index;
    v2::CreateOwnedBindingResponse response;
    grpc::Status refused = call(&OwnedBindingService::create_owned_binding, c.request, response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), c.message);
  }
  EXPECT_EQ(log.count("GpuDeviceMemory::allocate called with size 0"), 0);
  EXPECT_EQ(bindings_.size(), 0u);
  EXPECT_EQ(engine_.plain_writes, 0);
  EXPECT_TRUE(engine_.mapped_plans.empty());
}

// A binding's memory holds the view its layout names: the engine transforms the bytes into it
// whatever placement the request asks, since no client transforms memory the daemon owns.
TEST_F(OwnedBindingFillTest, AViewIsTransformedIntoTheBindingWhateverThePlacement) {
  engine_.index = R"({"a": [0, 32, [2, 4], [4, 1], "torch.float32", 0],
                      "b": [32, 32, [8], [1], "torch.float32", 0]})";
  common::v1::ViewSpec transposed;
  common::v1::TransposeOp* op = (*transposed.mutable_tensors())["a"].add_ops()->mutable_transpose();
  op->set_dim0(0);
  op->set_dim1(1);
  v2::CreateOwnedBindingRequest r;
  r.mutable_source_selection()->set_artifact_id("cgid:fill-view");
  *r.mutable_source_selection()->mutable_view_spec() = transposed;
  r.set_binding_layout_id("layout-view");
  r.set_pid(getpid());
  r.set_device_uuid(kUuid);
  r.set_target_index_bytes(R"({"a": [0, 32, [4, 2], [1, 4], "torch.float32", 0],
                               "b": [32, 32, [8], [1], "torch.float32", 0]})");
  v2::TargetLayout* layout = r.mutable_target_layout();
  layout->set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
  absl::StatusOr<std::string> view_id = compute_view_id(transposed, engine_.index);
  ASSERT_TRUE(view_id.ok()) << view_id.status();
  layout->set_view_id(*view_id);
  layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  v2::StorageEntry* storage = layout->add_storages();
  storage->set_storage_id("s");
  storage->set_storage_length(64);
  for (const auto& [name, at] : {std::pair<const char*, uint64_t>{"a", 0}, {"b", 32}}) {
    v2::TargetTensorOffset* offset = layout->add_offsets();
    offset->set_name(name);
    offset->set_storage_id("s");
    offset->set_storage_offset(at);
    offset->set_logical_length(32);
  }
  for (v2::TransformPlacement placement :
       {v2::TRANSFORM_PLACEMENT_UNSPECIFIED, v2::TRANSFORM_PLACEMENT_CLIENT}) {
    SCOPED_TRACE(placement);
    r.set_placement(placement);
    engine_.last_hints = {};
    v2::CreateOwnedBindingResponse created;
    grpc::Status status = call(&OwnedBindingService::create_owned_binding, r, created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(engine_.last_hints.variant.has_value());
    EXPECT_EQ(engine_.last_hints.variant->view_id, *view_id);
    EXPECT_FALSE(engine_.last_hints.variant->skip_view_transform);
  }
}

// A view that transposes a tensor cannot be written through a mapping: both mapped roads, a
// create's copy plan and a refill's realization, refuse it while planning, before the memory is
// written (a plan that still carried a transform is refused again where the write is prepared).
TEST_F(OwnedBindingFillTest, AMappedFillOfATransposingViewIsRefusedWhilePlanning) {
  const std::string id = create("cgid:fill-transpose-base");
  ASSERT_FALSE(id.empty());
  const std::string before = bytes_of(id);
  engine_.mapped_plans.clear();
  common::v1::ViewSpec transposed;
  common::v1::TransposeOp* op = (*transposed.mutable_tensors())["a"].add_ops()->mutable_transpose();
  op->set_dim0(0);
  op->set_dim1(0);

  v2::CreateOwnedBindingRequest create_request = mapped_request("cgid:fill-transpose");
  *create_request.mutable_source_selection()->mutable_view_spec() = transposed;
  v2::CreateOwnedBindingResponse created;
  grpc::Status refused = call(&OwnedBindingService::create_owned_binding, create_request, created);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "mapped binding does not support transpose views");

  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(id);
  refill.set_artifact_id("cgid:fill-transpose");
  refill.mutable_source_selection()->set_artifact_id("cgid:fill-transpose");
  *refill.mutable_source_selection()->mutable_view_spec() = transposed;
  *refill.mutable_realization_plan() = realization();
  v2::RefillOwnedBindingResponse refilled;
  refused = call(&OwnedBindingService::refill_owned_binding, refill, refilled);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "mapped binding does not support transpose views");

  EXPECT_EQ(bindings_.size(), 1u);
  EXPECT_TRUE(engine_.mapped_plans.empty());
  EXPECT_EQ(bytes_of(id), before);
  BindingRegistry::RecordHandle r = record(id);
  absl::MutexLock lock(&r->mu);
  EXPECT_EQ(r->state, v2::BINDING_STATE_READY_ARTIFACT);
}

// A create that cannot give its owner a lease, or cannot publish the value it wrote, takes the
// binding back out: nothing is left registered and no lease is held.
TEST_F(OwnedBindingFillTest, ACreateThatCannotHandOutItsValueLeavesNothing) {
  HandleLeaseRegistry::Options full;
  full.capacity = 0;
  HandleLeaseRegistry no_room(&exports_, &use_leases_, &kernel_, full);
  handle_leases_ = &no_room;
  make_service(nullptr);
  v2::CreateOwnedBindingResponse response;
  grpc::Status refused =
      call(&OwnedBindingService::create_owned_binding, mapped_request("cgid:fill-undo"), response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "handle lease registry capacity exceeded");
  EXPECT_EQ(bindings_.size(), 0u);

  // A publication service without its lifecycle tables refuses every publication.
  handle_leases_ = &leases_;
  targets_ = std::make_unique<TargetMaterializationService>(TargetMaterializationService::Dep{});
  make_service(nullptr);
  refused =
      call(&OwnedBindingService::create_owned_binding, mapped_request("cgid:fill-undo"), response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "target publication lifecycle is unavailable");
  EXPECT_EQ(bindings_.size(), 0u);
  EXPECT_EQ(leases_.lease_count(HandleLeaseRegistry::Kind::kExternalCuda), 0u);
}

// A drawn binding id that another binding holds is drawn again, four draws at most: the create
// lands under the first free one with the bytes it wrote (its memory goes on to each retry), and
// after four collisions it is refused and leaves no binding, lease or device memory behind.
TEST_F(OwnedBindingFillTest, ACollidingBindingIdIsDrawnAgainFourTimesAtMost) {
  const std::string taken = create("cgid:fill-taken");
  ASSERT_FALSE(taken.empty());
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // in the order they are drawn
    size_t draws;
    bool made;
  };
  const Case cases[] = {
      {"one collision", {taken, "fresh-1"}, 2, true},
      {"three collisions", {taken, taken, taken, "fresh-2"}, 4, true},
      {"four collisions", {taken, taken, taken, taken, "never-drawn"}, 4, false},
  };
  auto free_device_bytes = [] {
    size_t free_bytes = 0, total = 0;
    EXPECT_TRUE(cuda::mem_get_info(&free_bytes, &total, 0).ok());
    return free_bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t drawn = 0;
    new_binding_id_ = [&]() -> absl::StatusOr<std::string> { return c.ids.at(drawn++); };
    make_service(nullptr);
    const size_t bindings = bindings_.size();
    const size_t leases = leases_.lease_count(HandleLeaseRegistry::Kind::kExternalCuda);
    const size_t free_bytes = free_device_bytes();
    v2::CreateOwnedBindingResponse response;
    const grpc::Status status = call(&OwnedBindingService::create_owned_binding,
                                     mapped_request("cgid:fill-collide"), response);
    EXPECT_EQ(drawn, c.draws);
    if (c.made) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.binding_id(), c.ids.back());
      {
        BindingRegistry::RecordHandle r = record(response.binding_id());
        absl::MutexLock lock(&r->mu);
        ASSERT_NE(r->device_allocation, nullptr);
      }
      EXPECT_EQ(bytes_of(response.binding_id()), placed(pattern(1)));
      EXPECT_EQ(bindings_.size(), bindings + 1);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_EQ(status.error_message(), "binding_id already exists");
      EXPECT_EQ(bindings_.size(), bindings);
      EXPECT_EQ(leases_.lease_count(HandleLeaseRegistry::Kind::kExternalCuda), leases);
      EXPECT_EQ(free_device_bytes(), free_bytes);
    }
    EXPECT_FALSE(value_id(taken).empty());  // the id's holder keeps its value
  }
  new_binding_id_ = nullptr;
  make_service(nullptr);
}

TEST_F(OwnedBindingFillTest, AStagedCreateHoldsItsValueForTheGroup) {
  auto store = std::make_shared<FakeGlobalStoreClient>();
  make_service(store);
  gs::BeginOrJoinGroupRealizationResponse joined;
  joined.set_status(gs::STATUS_OK);
  joined.set_transaction_id("txn-1");
  joined.mutable_version_set()->set_version_set_id("vs-1");
  joined.set_realization_kind(gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  joined.mutable_part()->set_part_id("p1");
  joined.mutable_part()->mutable_selection()->set_artifact_id("cgid:fill-staged-part");
  store->set_reply("begin_or_join_group_realization", joined);
  gs::ReportGroupRealizationPreparedResponse prepared;
  prepared.set_status(gs::STATUS_OK);
  store->set_reply("report_group_realization_prepared", prepared);

  v2::CreateOwnedBindingRequest request = mapped_request("cgid:fill-staged-ignored");
  v2::GroupRealizationOptions* group = request.mutable_group_realization();
  group->set_enabled(true);
  group->set_require_staged_publish(true);
  group->mutable_version()->mutable_key_reference()->set_key("model");
  group->mutable_group()->set_group_kind("shards");
  group->mutable_group()->set_group_id("llama");
  group->mutable_group()->set_total_parts(1);
  group->mutable_group()->set_part_id("p1");
  group->mutable_group()->add_required_part_ids("p1");

  common::memory::testing::LogCapture log;
  v2::CreateOwnedBindingResponse response;
  grpc::Status status = call(&OwnedBindingService::create_owned_binding, request, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.state(), v2::BINDING_STATE_READY_LOCAL);
  EXPECT_TRUE(response.created_staged_value());
  EXPECT_FALSE(response.has_current_value());
  EXPECT_TRUE(response.binding_current_value_publication_token().empty());
  const v2::BindingValue& value = response.staged_value();
  EXPECT_EQ(value.source_artifact_id(), "cgid:fill-staged-part");  // the group's frozen part
  const v2::GroupRealizationAcquireRef& ref = response.group_realization_acquire();
  EXPECT_EQ(ref.transaction_id(), "txn-1");
  EXPECT_EQ(ref.version_set_id(), "vs-1");
  EXPECT_EQ(ref.part_id(), "p1");
  EXPECT_TRUE(ref.wait_for_publish());
  EXPECT_EQ(ref.wait_timeout_ms(), 30000u);
  const std::string& token = ref.staging_token();
  ASSERT_EQ(token.size(), 6u + 32u);
  EXPECT_TRUE(token.starts_with("stage:"));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(token.find(response.binding_id()), std::string::npos);
  EXPECT_EQ(token.find(value.binding_value_id()), std::string::npos);
  EXPECT_EQ(log.count(token.substr(6)), 0);

  // The staged value holds the written memory; the record has none of its own.
  absl::StatusOr<StagedBindingValue> staged =
      bindings_.get_staged_value(response.binding_id(), value.binding_value_id());
  ASSERT_TRUE(staged.ok()) << staged.status();
  EXPECT_EQ(staged->staging_token, token);
  EXPECT_EQ(staged->operation_id, "create:" + response.binding_id());
  std::string bytes(64, '\0');
  ASSERT_TRUE(cuda::memcpy(bytes.data(), staged->allocation->device_ptr, bytes.size(),
                           cuda::cudaMemcpyDeviceToHost)
                  .ok());
  EXPECT_EQ(bytes, placed(pattern(1)));
  {
    BindingRegistry::RecordHandle r = record(response.binding_id());
    absl::MutexLock lock(&r->mu);
    EXPECT_EQ(r->device_allocation, nullptr);
    EXPECT_TRUE(r->binding_value_id.empty());
  }
  const std::vector<gs::ReportGroupRealizationPreparedRequest> reports =
      store->requests<gs::ReportGroupRealizationPreparedRequest>(
          "report_group_realization_prepared");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].staged_value().staging_token(), token);
  EXPECT_EQ(reports[0].staged_value().binding_id(), response.binding_id());
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(response.binding_id());
  refill.set_artifact_id("cgid:fill-source-1");
  v2::RefillOwnedBindingResponse refused;
  EXPECT_EQ(call(&OwnedBindingService::refill_owned_binding, refill, refused).error_message(),
            "binding allocation is unavailable");

  const size_t before = bindings_.size();
  const size_t leases = leases_.lease_count(HandleLeaseRegistry::Kind::kExternalCuda);
  store->fail_operation("report_group_realization_prepared", absl::UnavailableError("store down"));
  common::memory::testing::LogCapture dropped(/*verbosity=*/1);
  v2::CreateOwnedBindingResponse failed;
  EXPECT_EQ(call(&OwnedBindingService::create_owned_binding, request, failed).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(dropped.count("binding_registry.staged_value_dropped"), 1);
  EXPECT_EQ(dropped.count(" reason=prepared_report_failed"), 1);
  EXPECT_EQ(bindings_.size(), before);
  EXPECT_EQ(leases_.lease_count(HandleLeaseRegistry::Kind::kExternalCuda), leases);
}

// PrefetchServingBinding and AcquireBindingValue on a port of 127.0.0.1 (both are local-only), so
// that a caller can also go away mid-call.
class PrefetchServicer final : public v2::StoreDaemonService::Service {
 public:
  explicit PrefetchServicer(OwnedBindingService& service) : service_(service) {}
  grpc::Status PrefetchServingBinding(grpc::ServerContext* context,
                                      const v2::PrefetchServingBindingRequest* request,
                                      v2::PrefetchServingBindingResponse* response) override {
    serving = context;
    RpcContext rpc("PrefetchServingBinding", context, false);
    answer = service_.prefetch_serving_binding(rpc, *request, *response);
    if (!served.HasBeenNotified()) served.Notify();
    return answer;
  }
  grpc::Status AcquireBindingValue(grpc::ServerContext* context,
                                   const v2::AcquireBindingValueRequest* request,
                                   v2::AcquireBindingValueResponse* response) override {
    RpcContext rpc("AcquireBindingValue", context, false);
    return service_.acquire_binding_value(rpc, *request, *response);
  }

  std::atomic<grpc::ServerContext*> serving{nullptr};
  grpc::Status answer;        // of the last call, read after `served`
  absl::Notification served;  // the first call answered

 private:
  OwnedBindingService& service_;
};

struct PrefetchServer {
  explicit PrefetchServer(OwnedBindingService& service) : servicer(service) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&servicer);
    server = builder.BuildAndStart();
    EXPECT_NE(server, nullptr);
    stub = v2::StoreDaemonService::NewStub(
        grpc::CreateChannel(absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials()));
  }
  ~PrefetchServer() {
    if (server != nullptr) server->Shutdown();
  }

  PrefetchServicer servicer;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub;
};

// A prefetch of member "m0" of the source in its own layout (a and b, one storage each), with
// hashes "layout-hash" and "schema-1" and serving build "build-1".
v2::PrefetchServingBindingRequest prefetch_request() {
  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  for (const char* name : {"a", "b"}) {
    v2::StorageEntry* storage = layout.add_storages();
    storage->set_storage_id(name);
    storage->set_storage_length(32);
    v2::TargetTensorOffset* offset = layout.add_offsets();
    offset->set_name(name);
    offset->set_storage_id(name);
    offset->set_logical_length(32);
  }
  v2::PrefetchServingBindingRequest request;
  request.mutable_source_selection()->set_artifact_id("cgid:prefetch-source");
  op::ServingBindingTarget* target = request.mutable_serving_binding_target();
  target->set_runtime("runtime-1");
  target->set_device_uuid(kUuid);
  target->set_serving_build_digest("build-1");
  target->mutable_member()->set_member_id("m0");
  op::ServingBindingResolvedLayout* resolved = target->mutable_resolved_layout();
  resolved->set_binding_layout_id("layout-fill");
  resolved->set_target_layout(layout.SerializeAsString());
  resolved->set_target_index_bytes(kSourceIndex);
  resolved->set_target_layout_hash("layout-hash");
  resolved->set_tensor_schema_hash("schema-1");
  *resolved->mutable_member() = target->member();
  resolved->mutable_source_reuse()->set_mode(
      op::SERVING_BINDING_SOURCE_REUSE_MODE_CHECKPOINT_TO_SERVING);
  return request;
}

// A caller that cancels while the prefetch's binding is being filled gets CANCELLED once the
// create returns, and the binding made for it is retired: nobody is left to acquire it, and a
// retained binding would hold its device memory until its reservation expired.
TEST_F(OwnedBindingFillTest, APrefetchWhoseCallerCancelsDuringTheCreateRetiresItsBinding) {
  PrefetchServer serving(*service_);
  PrefetchServicer& servicer = serving.servicer;
  absl::Notification writing;
  bool saw_cancel = false;
  engine_.during_plain_write = [&] {
    writing.Notify();
    saw_cancel = common::testing::eventually([&] {
      grpc::ServerContext* context = servicer.serving.load();
      return context != nullptr && context->IsCancelled();
    });
  };

  const v2::PrefetchServingBindingRequest request = prefetch_request();
  grpc::ClientContext client;
  std::thread caller([&] {
    v2::PrefetchServingBindingResponse response;
    (void)serving.stub->PrefetchServingBinding(&client, request, &response);
  });
  // Bounded: a prefetch refused before its write would leave `writing` unset.
  const bool wrote = common::testing::eventually(
      [&] { return writing.HasBeenNotified() || servicer.served.HasBeenNotified(); });
  client.TryCancel();
  caller.join();
  ASSERT_TRUE(servicer.served.WaitForNotificationWithTimeout(absl::Seconds(30)));
  serving.server->Shutdown();

  ASSERT_TRUE(wrote && writing.HasBeenNotified()) << servicer.answer.error_message();
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(engine_.plain_writes, 1);
  EXPECT_EQ(servicer.answer.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(servicer.answer.error_message(), "PrefetchServingBinding request was cancelled");
  EXPECT_EQ(bindings_.size(), 0u);
}

// A served member waits to be acquired until its reservation expires: the request's
// expire_if_unacquired_after_ms from the time it was served (0: at once), else the daemon's
// default. The result and its reservation capability carry that time and the member's scope,
// and the retention sweep retires the binding at that time, not a millisecond before; one a
// runtime acquired meanwhile is kept, also once released.
TEST_F(OwnedBindingFillTest, AServedPrefetchIsHeldUnacquiredUntilItsReservationExpires) {
  serving_prefetch_.default_expire_if_unacquired_ms = 7000;
  make_service(nullptr);
  PrefetchServer serving(*service_);
  struct Case {
    const char* name;
    std::optional<uint64_t> expire_after_ms;
    int64_t want_after_ms;
    bool acquired = false;
  };
  const Case cases[] = {
      {"the request's own", 5000, 5000},
      {"zero: at once", 0, 0},
      {"none: the daemon's default", std::nullopt, 7000},
      {"acquired before it expires", 5000, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PrefetchServingBindingRequest request = prefetch_request();
    if (c.expire_after_ms.has_value()) {
      request.mutable_retention_policy()->set_expire_if_unacquired_after_ms(*c.expire_after_ms);
    }
    grpc::ClientContext client;
    v2::PrefetchServingBindingResponse response;
    const int64_t before = absl::ToUnixMillis(absl::Now());
    const grpc::Status status = serving.stub->PrefetchServingBinding(&client, request, &response);
    const int64_t after = absl::ToUnixMillis(absl::Now());
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.status().state(), op::OPERATION_STATE_SUCCESS);
    op::PrefetchServingBindingResult result;
    ASSERT_TRUE(response.status().result().UnpackTo(&result));
    const int64_t expires = static_cast<int64_t>(result.expires_at_ms());
    EXPECT_GE(expires, before + c.want_after_ms);
    EXPECT_LE(expires, after + c.want_after_ms);
    const op::BindingReservationCapability& capability = result.reservation_capability();
    EXPECT_EQ(capability.expires_at_ms(), result.expires_at_ms());
    EXPECT_EQ(capability.scope_digest(), "layout-hash:schema-1:build-1");
    EXPECT_EQ(capability.binding_value_ref().binding_id(), result.binding_value_ref().binding_id());

    const absl::Time expiry = absl::FromUnixMillis(expires);
    if (c.acquired) {
      v2::AcquireBindingValueRequest acquire;
      acquire.set_local_serving_ref(result.local_serving_ref());
      acquire.set_caller_pid(getpid());
      acquire.set_expected_device_uuid(kUuid);
      *acquire.mutable_expected_member() = result.member();
      acquire.set_expected_tensor_schema_hash("schema-1");
      acquire.set_expected_serving_build_digest("build-1");
      grpc::ClientContext acquiring;
      v2::AcquireBindingValueResponse acquired;
      const grpc::Status taken = serving.stub->AcquireBindingValue(&acquiring, acquire, &acquired);
      ASSERT_TRUE(taken.ok()) << taken.error_message();
      EXPECT_EQ(bindings_.retire_expired_retained(expiry), 0u);
      ASSERT_TRUE(leases_.release(acquired.lease_token()).ok());
      EXPECT_EQ(bindings_.retire_expired_retained(expiry), 0u);
      EXPECT_EQ(bindings_.size(), 1u);
      ASSERT_TRUE(bindings_.retire(result.binding_value_ref().binding_id(), "test_done").ok());
      continue;
    }
    EXPECT_EQ(bindings_.retire_expired_retained(expiry - absl::Milliseconds(1)), 0u);
    EXPECT_EQ(bindings_.size(), 1u);
    EXPECT_EQ(bindings_.retire_expired_retained(expiry), 1u);
    EXPECT_EQ(bindings_.size(), 0u);
  }
}

TEST(GroupAcquireRefTest, WaitsWhatIsLeftOfTheGroupsDeadline) {
  StagedBindingValue staged;
  staged.staging_token = "stage:00";
  const absl::Time now = absl::FromUnixSeconds(1000);
  struct Case {
    bool wait;
    uint64_t deadline_nanos;
    uint32_t expected_ms;
  };
  const Case cases[] = {
      {true, 0, 30000},                                           // no deadline
      {true, 999ull * 1000000000, 1},                             // already past
      {true, 1000ull * 1000000000 + 2500000, 2},                  // 2.5 ms left
      {true, std::numeric_limits<uint64_t>::max(), 4294967295u},  // capped
      {false, 0, 0},                                              // no wait, no timeout
  };
  for (const Case& c : cases) {
    v2::GroupRealizationOptions options;
    options.set_require_staged_publish(c.wait);
    options.set_deadline_unix_nanos(c.deadline_nanos);
    v2::GroupRealizationAcquireRef ref;
    ob::fill_group_acquire_ref(staged, options, now, ref);
    EXPECT_EQ(ref.wait_for_publish(), c.wait);
    EXPECT_EQ(ref.wait_timeout_ms(), c.expected_ms) << c.deadline_nanos;
    EXPECT_EQ(ref.staging_token(), "stage:00");
  }
}

// A change of any strategy option is another key.
TEST(ExecutionTemplateKeyTest, EveryInputShapesTheKey) {
  const ob::ExecutionTemplateInputs base{.realization_plan_identity = "bplan"};
  using Mutation = void (*)(ob::ExecutionTemplateInputs&);
  const std::vector<std::pair<const char*, Mutation>> mutations = {
      {"identity", [](ob::ExecutionTemplateInputs& in) { in.realization_plan_identity = "other"; }},
      {"source index", [](ob::ExecutionTemplateInputs& in) { in.source_index_bytes = "{}"; }},
      {"collective policy", [](ob::ExecutionTemplateInputs& in) { in.collective_policy = 2; }},
      {"disk source", [](ob::ExecutionTemplateInputs& in) { in.disk_source = true; }},
      {"source format", [](ob::ExecutionTemplateInputs& in) { in.source_format = 1; }},
      {"first switch",
       [](ob::ExecutionTemplateInputs& in) { in.settings.enable_tensor_aware_mapped_executor = false; }},
      {"last concat switch",
       [](ob::ExecutionTemplateInputs& in) { in.settings.use_dedicated_single_range_concat_stream = true; }},
      {"executor preference",
       [](ob::ExecutionTemplateInputs& in) {
         in.settings.executor_preference =
             store::MaterializationStrategySettings::ExecutorPreference::kGenericByteRange;
       }},
      {"skew ratio",
       [](ob::ExecutionTemplateInputs& in) { in.settings.owner_file_collective_max_owner_skew_ratio = 1.25; }},
      {"batch ops", [](ob::ExecutionTemplateInputs& in) { in.settings.direct_write_batch_ops = 3; }},
      {"buffered io",
       [](ob::ExecutionTemplateInputs& in) { in.settings.local_mapped_buffered_io_only = true; }},
      {"locality", [](ob::ExecutionTemplateInputs& in) { in.topology.source_locality = 2; }},
      {"sharing domain",
       [](ob::ExecutionTemplateInputs& in) { in.topology.source_sharing_domain = "rack-1"; }},
      {"load group",
       [](ob::ExecutionTemplateInputs& in) {
         in.topology.collective_load_group = store::loading::CollectiveLoadGroupRef{"g", 2, 1};
       }},
  };
  const std::string key = ob::execution_template_key(base);
  EXPECT_TRUE(key.starts_with("b"));
  EXPECT_EQ(ob::execution_template_key(base), key);
  for (const auto& [name, mutate] : mutations) {
    ob::ExecutionTemplateInputs changed = base;
    mutate(changed);
    EXPECT_NE(ob::execution_template_key(changed), key) << name;
  }
}

// Insertion order alone decides what leaves: a lookup does not refresh, a re-insert keeps its
// place, an empty key is not stored.
TEST(InsertionOrderedCacheTest, EvictsTheOldestInsertedKey) {
  ob::InsertionOrderedCache<int> cache(8);
  for (int i = 1; i <= 8; ++i) cache.insert(absl::StrCat("id-", i), i);
  ASSERT_NE(cache.find("id-1"), nullptr);  // found, yet still the oldest
  cache.insert("id-2", 20);                 // replaced in place
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(*cache.find("id-2"), 20);
  cache.insert("", 0);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.find(""), nullptr);
  cache.insert("id-9", 9);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.find("id-1"), nullptr);
  EXPECT_EQ(*cache.find("id-2"), 20);
  cache.insert("id-10", 10);
  EXPECT_EQ(cache.find("id-2"), nullptr);
  EXPECT_EQ(*cache.find("id-10"), 10);
}

TEST(MappedTargetRequestTest, CarriesTheBindingsTargetAndOnlyWhatWasGiven) {
  ob::MappedBindingTarget binding;
  binding.pid = 42;
  binding.device_uuid = kUuid;
  binding.selection.set_artifact_id("cgid:old");
  binding.selection.add_tensor_names("a");
  binding.target_layout.add_storages()->set_storage_id("s0");
  binding.copy_plan.set_version(1);
  binding.copy_plan.add_entries()->set_ckpt_name("a");
  binding.dst_tensors.resize(2);
  binding.dst_tensors[0].set_name("x");
  binding.dst_tensors[1].set_name("y");

  v2::MaterializeIntoMappedTargetRequest bare = ob::make_mapped_target_request_for_binding(
      binding, "cgid:new", nullptr, 1, "op-1", /*use_operation_id=*/false);
  EXPECT_EQ(bare.selection().artifact_id(), "cgid:new");
  EXPECT_EQ(bare.selection().tensor_names_size(), 1);
  EXPECT_EQ(bare.pid(), 42);
  EXPECT_EQ(bare.device_uuid(), kUuid);
  EXPECT_EQ(bare.target_layout().storages(0).storage_id(), "s0");
  EXPECT_FALSE(bare.has_source_policy());
  EXPECT_FALSE(bare.has_operation_id());
  EXPECT_EQ(static_cast<int>(bare.placement()), 1);
  EXPECT_EQ(bare.copy_plan().entries_size(), 1);
  ASSERT_EQ(bare.dst_tensors_size(), 2);
  EXPECT_EQ(bare.dst_tensors(1).name(), "y");
  EXPECT_FALSE(bare.has_serving_artifact_policy());
  EXPECT_FALSE(bare.has_group_realization());

  v2::SourcePolicy policy;
  policy.set_preference(v2::SOURCE_PREFERENCE_PREFER_DISK);
  v2::MaterializeIntoMappedTargetRequest full =
      ob::make_mapped_target_request_for_binding(binding, "cgid:new", &policy, 0, "op-1", true);
  EXPECT_EQ(full.source_policy().preference(), v2::SOURCE_PREFERENCE_PREFER_DISK);
  EXPECT_EQ(full.operation_id(), "op-1");
  EXPECT_FALSE(ob::make_mapped_target_request_for_binding(binding, "cgid:new", nullptr, 0, "", true)
                   .has_operation_id());
}

}  // namespace
}  // namespace marrowgate::daemon
