#include "daemon/service/owned_bindings/owned_binding_values.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "daemon/service/rpc/rpc_context.h"
#include "grpcpp/server_context.h"
#include "grpcpp/test/server_context_test_spouse.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::owned_binding {
namespace {

using Record = BindingRegistry::Record;

v2::TargetLayout one_storage_layout() {
  v2::TargetLayout layout;
  v2::StorageEntry* s = layout.add_storages();
  s->set_storage_id("s0");
  s->set_device_id(0);
  s->set_storage_length(1024);
  v2::TargetTensorOffset* o = layout.add_offsets();
  o->set_name("w");
  o->set_storage_id("s0");
  o->set_storage_offset(0);
  o->set_logical_length(1024);
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  return layout;
}

TEST(TargetLayoutHashTest, KeyTextAndDigest) {
  v2::TargetLayout layout = one_storage_layout();
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED);
  const std::string want = "lk:0|ik:0|tk:0|vid:||s:s0:0:1024:0:|o:w:s0:0:1024";
  EXPECT_EQ(target_layout_key_text(layout), want);
  const std::vector<uint8_t> digest = common::sha256(want.data(), want.size());
  EXPECT_EQ(compute_target_layout_hash(layout), std::string(digest.begin(), digest.end()));

  struct Case {
    const char* name;
    void (*change)(v2::TargetLayout&);
    bool same;
  };
  const Case cases[] = {
      {"aliases do not count", [](v2::TargetLayout& l) { l.add_aliases()->set_name("alias"); },
       true},
      {"slots do not count", [](v2::TargetLayout& l) { l.mutable_offsets(0)->set_slot_index(3); },
       true},
      {"region ref appends nothing",
       [](v2::TargetLayout& l) { l.mutable_storages(0)->mutable_region_ref()->set_region_id("r"); },
       true},
      {"handle bytes count",
       [](v2::TargetLayout& l) { l.mutable_storages(0)->set_cuda_ipc_handle("h"); }, false},
      {"region id counts",
       [](v2::TargetLayout& l) { l.mutable_storages(0)->set_vram_region_id("r"); }, false},
      {"view id counts", [](v2::TargetLayout& l) { l.set_view_id("v"); }, false},
      {"offset length counts",
       [](v2::TargetLayout& l) { l.mutable_offsets(0)->set_logical_length(512); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout changed = layout;
    c.change(changed);
    EXPECT_EQ(compute_target_layout_hash(changed) == compute_target_layout_hash(layout), c.same);
  }
}

TEST(BindTargetStorageTest, PlacesStoragesEndToEnd) {
  v2::TargetLayout layout;
  for (uint64_t len : {100, 200, 300}) {
    v2::StorageEntry* s = layout.add_storages();
    s->set_storage_id(absl::StrCat("s", len));
    s->set_storage_length(len);
  }
  std::array<uint8_t, 64> handle{};
  handle[0] = 7;
  absl::StatusOr<BindingStoragePlan> plan =
      bind_binding_target_storage(layout, 0, /*base=*/0x1000, /*allocation_size=*/600, handle);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->total_length, 600u);
  const uint64_t offsets[] = {0, 100, 300};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plan->storages[i].base_ptr, 0x1000 + offsets[i]);
    EXPECT_EQ(plan->segments[i].artifact_offset, offsets[i]);
    EXPECT_EQ(plan->segments[i].storage_offset, 0u);
    EXPECT_EQ(plan->registrations[i].mapping_base_offset, offsets[i]);
    EXPECT_EQ(plan->registrations[i].cuda_ipc_handle.size(), 64u);
  }
}

TEST(BindTargetStorageTest, RefusesBadStorages) {
  struct Case {
    const char* name;
    void (*change)(v2::TargetLayout&);
    uint64_t allocation;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"fits", [](v2::TargetLayout&) {}, 1024, nullptr},
      {"no storages", [](v2::TargetLayout& l) { l.clear_storages(); }, 1024,
       "target_layout storages must be non-empty"},
      {"empty id", [](v2::TargetLayout& l) { l.mutable_storages(0)->clear_storage_id(); }, 1024,
       "storage_id is required"},
      {"zero length", [](v2::TargetLayout& l) { l.mutable_storages(0)->set_storage_length(0); },
       1024, "storage_length must be non-zero"},
      // The device check comes before the source check.
      {"device before source",
       [](v2::TargetLayout& l) {
         l.mutable_storages(0)->set_device_id(1);
         l.mutable_storages(0)->set_cuda_ipc_handle("h");
       },
       1024, "storage.device_id does not match device_uuid"},
      {"source", [](v2::TargetLayout& l) { l.mutable_storages(0)->set_vram_region_id("r"); }, 1024,
       "owner binding target_layout storages must not include storage sources"},
      {"past the allocation", [](v2::TargetLayout&) {}, 1000,
       "target_layout storages need 1024 bytes but the binding allocation holds 1000"},
      {"sum overflows",
       [](v2::TargetLayout& l) {
         l.mutable_storages(0)->set_storage_length(1ull << 63);
         v2::StorageEntry* s = l.add_storages();
         s->set_storage_id("s1");
         s->set_storage_length(1ull << 63);
       },
       UINT64_MAX, "storage_length sum overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout layout = one_storage_layout();
    c.change(layout);
    absl::StatusOr<BindingStoragePlan> plan =
        bind_binding_target_storage(layout, 0, 0x1000, c.allocation, {});
    if (c.want == nullptr) {
      EXPECT_TRUE(plan.ok()) << plan.status();
    } else {
      EXPECT_EQ(plan.status(), absl::InvalidArgumentError(c.want));
    }
  }
}

TEST(BindClientPublicationStorageTest, NeedsOnePublishableSource) {
  struct Case {
    const char* name;
    void (*source)(v2::StorageEntry&);
    const char* want;
  };
  const Case cases[] = {
      {"handle", [](v2::StorageEntry& s) { s.set_cuda_ipc_handle("h"); }, nullptr},
      {"vram region", [](v2::StorageEntry& s) { s.set_vram_region_id("r"); }, nullptr},
      {"vram region ref",
       [](v2::StorageEntry& s) {
         s.mutable_region_ref()->set_region_id("r");
         s.mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
       },
       nullptr},
      {"host region ref",
       [](v2::StorageEntry& s) {
         s.mutable_region_ref()->set_region_id("r");
         s.mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
       },
       "client binding publication only supports VRAM target regions"},
      {"no source", [](v2::StorageEntry&) {},
       "client binding target storage must reference a publishable source"},
      {"empty handle", [](v2::StorageEntry& s) { s.set_cuda_ipc_handle(""); },
       "client binding storage must specify exactly one publishable source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout layout = one_storage_layout();
    c.source(*layout.mutable_storages(0));
    absl::StatusOr<BindingStoragePlan> plan = bind_client_publication_storage(layout, 0);
    if (c.want == nullptr) {
      ASSERT_TRUE(plan.ok()) << plan.status();
      EXPECT_EQ(plan->total_length, 1024u);
      EXPECT_TRUE(plan->storages.empty());
    } else {
      EXPECT_EQ(plan.status(), absl::InvalidArgumentError(c.want));
    }
  }
  // Two storages of 2^63 bytes each: their sum does not fit in 64 bits.
  v2::TargetLayout huge = one_storage_layout();
  huge.mutable_storages(0)->set_cuda_ipc_handle("h");
  huge.mutable_storages(0)->set_storage_length(1ull << 63);
  v2::StorageEntry* second = huge.add_storages();
  *second = huge.storages(0);
  second->set_storage_id("s1");
  EXPECT_EQ(bind_client_publication_storage(huge, 0).status(),
            absl::InvalidArgumentError("storage_length sum overflow"));
}

TEST(TensorAliasMetasTest, EveryLayoutTensorNeedsItsIndexEntryOfTheSameSize) {
  const v2::TargetLayout layout = one_storage_layout();
  const absl::StatusOr<std::vector<RegisterTensorAliasMeta>> metas =
      build_binding_tensor_alias_metas(layout, R"({"w":[0,1024,[256],[1],"torch.float32",0]})");
  ASSERT_TRUE(metas.ok()) << metas.status();
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].dtype, "torch.float32");
  EXPECT_EQ(build_binding_tensor_alias_metas(layout, R"({"v":[0,1024,[1024],[1],"torch.uint8",0]})")
                .status(),
            absl::InvalidArgumentError("binding target_index_json missing entry for tensor=w"));
  // The layout's tensor is 1024 bytes: an entry of another size, smaller or larger, is refused.
  for (const char* index : {R"({"w":[0,512,[512],[1],"torch.uint8",0]})",
                            R"({"w":[0,2048,[2048],[1],"torch.uint8",0]})"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(build_binding_tensor_alias_metas(layout, index).status(),
              absl::InvalidArgumentError("binding logical_length mismatch for tensor=w"));
  }
}

TEST(BindingAllocationSizeTest, CoversTensorsAndStorages) {
  v2::TargetLayout layout = one_storage_layout();
  // Tensors end at 1024 and the storages hold 1024.
  EXPECT_EQ(binding_allocation_size(layout).value(), 1024u);
  // A second storage the tensors do not reach still lies inside the allocation.
  v2::StorageEntry* s = layout.add_storages();
  s->set_storage_id("s1");
  s->set_storage_length(4096);
  EXPECT_EQ(binding_allocation_size(layout).value(), 5120u);
  layout.mutable_offsets(0)->set_logical_length(0);
  layout.clear_storages();
  EXPECT_EQ(binding_allocation_size(layout).status(),
            absl::InvalidArgumentError("target_layout logical size must be non-zero"));
}

TEST(RecordValueTest, OperationsInstallAndClearWholeValues) {
  Record record;
  record.binding_id = "b1";
  absl::MutexLock lock(&record.mu);
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id("mi2:a:b");
  ASSERT_TRUE(replace_current_value(record, "mi2:a:b", selection, "{}").ok());
  const std::string first = record.binding_value_id;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(record.state, v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(record.verification_state, v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED);
  record.publication_token = "tok";
  ASSERT_TRUE(replace_current_value(record, "cgid:x", selection, "").ok());
  EXPECT_NE(record.binding_value_id, first);
  EXPECT_EQ(record.seal_generation, 2u);
  EXPECT_EQ(record.verification_state, v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY);
  EXPECT_TRUE(record.publication_token.empty());

  clear_current_value(record);
  EXPECT_EQ(record.seal_generation, 2u);
  EXPECT_EQ(record.state, v2::BINDING_STATE_ALLOCATED);
  v2::BindingValue value;
  to_binding_value(record, value);
  EXPECT_TRUE(value.binding_value_id().empty());
  EXPECT_FALSE(value.is_artifact_backed());
  EXPECT_FALSE(value.has_selection());

  // Epochs count per binding and never reset.
  EXPECT_EQ(make_binding_update_epoch(record), "bue:b1:1");
  const std::string epoch = make_binding_update_epoch(record);
  EXPECT_EQ(epoch, "bue:b1:2");
  enter_mutable(record, epoch);
  EXPECT_EQ(record.state, v2::BINDING_STATE_MUTABLE);
  EXPECT_EQ(record.update_epoch, epoch);
  ASSERT_TRUE(install_local_value(record).ok());
  EXPECT_TRUE(record.update_epoch.empty());
  EXPECT_EQ(record.seal_generation, 3u);
  set_local_value_provenance(record, v2::BINDING_VALUE_VERIFICATION_STATE_PENDING, "src", "");
  EXPECT_EQ(record.local_serving_ref, absl::StrCat("binding-local:b1:", record.binding_value_id));
  mark_dirty(record);
  EXPECT_EQ(record.state, v2::BINDING_STATE_DIRTY);
  EXPECT_TRUE(record.binding_value_id.empty());
}

TEST(RecordValueTest, PublishedValueCannotBeReplacedUntilItChanges) {
  Record record;
  record.binding_id = "b1";
  absl::MutexLock lock(&record.mu);
  ASSERT_TRUE(replace_current_value(record, "mi2:a:b", {}, "").ok());
  EXPECT_TRUE(check_current_value_not_published(record).ok());
  record.publication_marker =
      BindingPublicationMarker{"b1", "", record.binding_value_id, record.seal_generation};
  EXPECT_EQ(check_current_value_not_published(record),
            absl::FailedPreconditionError(
                "binding current value is already published; call retire() first"));
  record.publication_marker->seal_generation += 1;  // a marker of an earlier value
  EXPECT_TRUE(check_current_value_not_published(record).ok());
}


// After the slow work a value other than the remembered one is a change, even when that other
// value is published meanwhile; the remembered value still current and published is refused as
// published.
TEST(RecordValueTest, TheRecheckReportsAChangedValueBeforeItsPublication) {
  struct Case {
    const char* name;
    bool replaced;
    bool published;
    bool begin;
    bool closed;
    const char* message;  // empty: replaceable
  };
  const Case cases[] = {
      {"replaced and published", true, true, false, false, "changed during commit"},
      {"replaced", true, false, true, false, "changed during commit"},
      {"published", false, true, false, false,
       "binding current value is already published; call retire() first"},
      {"unchanged", false, false, true, false, ""},
      {"closed before changed", true, true, false, true, "binding is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.binding_id = "b1";
    absl::MutexLock lock(&record.mu);
    ASSERT_TRUE(replace_current_value(record, "mi2:a:b", {}, "").ok());
    const std::string remembered = record.binding_value_id;
    if (c.replaced) {
      ASSERT_TRUE(replace_current_value(record, "mi2:a:c", {}, "").ok());
    }
    if (c.published) {
      record.publication_marker =
          BindingPublicationMarker{"b1", "", record.binding_value_id, record.seal_generation};
    }
    record.closed = c.closed;
    const absl::Status status =
        recheck_value_replaceable(record, c.begin, remembered, "changed during commit");
    if (*c.message == '\0') {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status, absl::FailedPreconditionError(c.message));
    }
  }
}

TEST(CollectiveAdmissionTest, OnlyARequiredCollectiveOfAMixedPlanIsRefused) {
  store::materialization::SourceBoundPlanDiagnosticsRecord mixed;
  mixed.planned_local_typed_bytes = 10;
  mixed.planned_generic_residual_bytes = 5;
  store::materialization::SourceBoundPlanDiagnosticsRecord pure;
  pure.pure_collective = true;
  struct Case {
    const char* name;
    const store::materialization::SourceBoundPlanDiagnosticsRecord* summary;
    int32_t policy;
    bool refused;
  };
  const Case cases[] = {
      {"required, mixed", &mixed, v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, true},
      {"required, pure", &pure, v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, false},
      {"required, no summary", nullptr, v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, false},
      {"collective first, mixed", &mixed, v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, false},
      {"unspecified, mixed", &mixed, v2::COLLECTIVE_POLICY_UNSPECIFIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ServerContext server;
    RpcContext context("RefillOwnedBinding", &server, false);
    grpc::Status status = check_collective_admission(&context, c.summary, c.policy);
    EXPECT_EQ(status.ok(), !c.refused);
    const std::multimap<std::string, std::string> trailing =
        grpc::testing::ServerContextTestSpouse(&server).GetTrailingMetadata();
    if (!c.refused) {
      EXPECT_TRUE(trailing.empty());
      continue;
    }
    ASSERT_EQ(trailing.size(), 1u);
    EXPECT_EQ(trailing.begin()->first, "mw.collective_failure_class");
    EXPECT_EQ(trailing.begin()->second, "not_eligible");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "collective requested but the source-bound plan is not pure-collective eligible "
              "(planned_local_typed_bytes=10, planned_non_admitted_typed_bytes=0, "
              "planned_generic_residual_bytes=5, "
              "pure_collective_blockers={local_typed_work_present=10,"
              "true_generic_residual_present=5}, planner_reject_reason_buckets={})");
  }
  EXPECT_EQ(format_reason_buckets({}), "{}");
  EXPECT_EQ(format_reason_buckets({{"typed_work_not_collective_admitted", 1},
                                   {"local_typed_work_present", 2},
                                   {"true_generic_residual_present", 3}}),
            "{local_typed_work_present=2,true_generic_residual_present=3,"
            "typed_work_not_collective_admitted=1}");
  EXPECT_EQ(format_reason_buckets({{"ab", 1}, {"a", 2}}), "{a=2,ab=1}");
  // Without a context the status is the same and nothing is tagged.
  EXPECT_EQ(collective_failure_status(nullptr, "m", 2).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
}


TEST(BindingRealizationIdentityTest, LayoutTextAndWhatChangesTheIdentity) {
  EXPECT_EQ(binding_realization_layout_text(v2::TargetLayout()),
            "layout_kind=0|index_kind=0|tensor_spec_kind=0|view_id=0:|0:|");
  v2::TargetLayout layout;
  layout.set_layout_kind(static_cast<v2::TargetLayout::LayoutKind>(1));
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  v2::StorageEntry* s0 = layout.add_storages();
  s0->set_storage_id("s0");
  s0->set_storage_length(4096);
  v2::TargetTensorOffset* w = layout.add_offsets();
  w->set_name("w");
  w->set_storage_id("s0");
  w->set_logical_length(4096);
  EXPECT_EQ(binding_realization_layout_text(layout),
            "layout_kind=1|index_kind=0|tensor_spec_kind=1|view_id=0:|0:|0|0|4096|0|1:w|0|0|4096|");

  auto identity = [](const v2::TargetLayout& l) {
    return compute_binding_realization_plan_identity("mi2:a", {}, {}, l, "{}", "{}", 0);
  };
  const std::string base = identity(layout);
  EXPECT_EQ(base.size(), 56u);
  struct Case {
    const char* name;
    void (*change)(v2::TargetLayout&);
    bool same;
  };
  const Case cases[] = {
      {"storage renamed with its offsets",
       [](v2::TargetLayout& l) {
         l.mutable_storages(0)->set_storage_id("renamed");
         l.mutable_offsets(0)->set_storage_id("renamed");
       },
       true},
      {"alias", [](v2::TargetLayout& l) { l.add_aliases()->set_name("x"); }, true},
      {"slot", [](v2::TargetLayout& l) { l.mutable_offsets(0)->set_slot_index(3); }, true},
      {"storage source",
       [](v2::TargetLayout& l) { l.mutable_storages(0)->set_vram_region_id("r"); }, true},
      {"length", [](v2::TargetLayout& l) { l.mutable_storages(0)->set_storage_length(8); }, false},
      {"unknown storage", [](v2::TargetLayout& l) { l.mutable_offsets(0)->set_storage_id("z"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout changed = layout;
    c.change(changed);
    EXPECT_EQ(identity(changed) == base, c.same);
  }

  v2::TargetLayout odd = layout;
  odd.mutable_storages(0)->set_device_id(-1);
  odd.mutable_offsets(0)->set_storage_id("gone");
  *odd.add_storages() = odd.storages(0);  // a repeated id resolves to the first
  odd.mutable_storages(1)->set_storage_id("s0");
  odd.mutable_storages(0)->set_storage_id("s0");
  odd.mutable_offsets(0)->set_storage_id("s0");
  v2::TargetTensorOffset* lost = odd.add_offsets();
  lost->set_name("v");
  lost->set_storage_id("gone");
  EXPECT_EQ(binding_realization_layout_text(odd),
            "layout_kind=1|index_kind=0|tensor_spec_kind=1|view_id=0:|0:|"
            "0|18446744073709551615|4096|0|1|18446744073709551615|4096|0|"
            "1:w|0|0|4096|1:v|15:unknown-storage|4:gone|0|0|");
  // Swapping two storages changes it; so does the placement.
  v2::TargetLayout swapped = odd;
  swapped.mutable_storages(0)->set_storage_length(1);
  EXPECT_NE(identity(swapped), identity(odd));
  EXPECT_NE(compute_binding_realization_plan_identity("mi2:a", {}, {}, layout, "{}", "{}", 1),
            base);
}


TEST(PublicDiskSourceTest, EveryClaimIsCheckedAgainstTheDaemonsOwnResolution) {
  SourceRegistryEntry mounted;
  mounted.kind = kSourceMountedSource;
  mounted.canonical_index_bytes = "{index}";
  mounted.source_index_bytes = "{source}";
  mounted.format_kind = v2::DISK_SOURCE_FORMAT_KIND_PARTITIONED;
  mounted.tensor_aware = false;
  auto handle = [] {
    v2::PublicDiskSourceHandle h;
    h.set_canonical_index_bytes("{index}");
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(v2::PublicDiskSourceHandle&, std::optional<SourceRegistryEntry>&)> change;
    const char* message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"bare handle", [](auto&, auto&) {}, ""},
      {"every claim the daemon's own",
       [](auto& h, auto&) {
         h.set_artifact_id("msa1:mounted");
         h.set_path("/models/m");
         h.set_source_index_bytes("{source}");
         h.set_format_kind(v2::DISK_SOURCE_FORMAT_KIND_PARTITIONED);
         h.set_metadata_capability(v2::DISK_METADATA_CAPABILITY_BYTE_ONLY);
       },
       ""},
      {"the resolved artifact claimed", [](auto& h, auto&) { h.set_artifact_id("msa1:mounted"); },
       ""},
      {"no index", [](auto& h, auto&) { h.clear_canonical_index_bytes(); },
       "public_disk_source.canonical_index_bytes is required"},
      {"other artifact", [](auto& h, auto&) { h.set_artifact_id("msa1:other"); },
       "public_disk_source.artifact_id does not match daemon-resolved artifact"},
      {"other path", [](auto& h, auto&) { h.set_path("/elsewhere"); },
       "public_disk_source.path does not match daemon-resolved disk path"},
      {"no entry", [](auto&, auto& e) { e.reset(); },
       "public_disk_source requires daemon-resolved mounted-source metadata"},
      {"an import", [](auto&, auto& e) { e->kind = kSourceLocalImport; },
       "public_disk_source requires daemon-resolved mounted-source metadata"},
      {"entry without index", [](auto&, auto& e) { e->canonical_index_bytes.clear(); },
       "public_disk_source requires daemon-resolved canonical index"},
      {"index one byte off", [](auto& h, auto&) { h.set_canonical_index_bytes("{indey}"); },
       "public_disk_source.canonical_index_bytes does not match daemon-resolved canonical index"},
      {"other source index", [](auto& h, auto&) { h.set_source_index_bytes("{x}"); },
       "public_disk_source.source_index_bytes does not match daemon-resolved source index"},
      {"safetensors claimed",
       [](auto& h, auto&) { h.set_format_kind(v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS); },
       "public_disk_source.format_kind does not match daemon-resolved mounted-source format"},
      {"format unknown to the daemon",
       [](auto& h, auto& e) {
         h.set_format_kind(v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS);
         e->format_kind = 0;
       },
       ""},
      {"tensor-aware claimed",
       [](auto& h, auto&) {
         h.set_metadata_capability(v2::DISK_METADATA_CAPABILITY_TENSOR_AWARE);
       },
       "public_disk_source.metadata_capability does not match daemon-resolved mounted-source "
       "metadata"},
      {"byte-only claimed",
       [](auto& h, auto&) { h.set_metadata_capability(v2::DISK_METADATA_CAPABILITY_BYTE_ONLY); },
       ""},
      // The missing format is refused where the metadata is taken (below).
      {"tensor-aware source of no known format",
       [](auto&, auto& e) {
         e->tensor_aware = true;
         e->format_kind = 0;
       },
       ""},
      {"tensor-aware source, format from the handle",
       [](auto& h, auto& e) {
         e->tensor_aware = true;
         e->format_kind = 0;
         h.set_format_kind(v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PublicDiskSourceHandle h = handle();
    std::optional<SourceRegistryEntry> entry = mounted;
    c.change(h, entry);
    absl::Status status =
        validate_public_disk_source(h, "msa1:mounted", std::string("/models/m"), entry);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.message(), c.message);
    }
  }
}


// Every field of the metadata, absent ones as "-".
std::string metadata_text(const std::optional<SourceDiskMetadata>& m) {
  if (!m.has_value()) return "none";
  auto text = [](const auto& v) -> std::string {
    if (!v.has_value()) return "-";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, bool>) return *v ? "1" : "0";
    else return absl::StrCat(*v);
  };
  const store::loading::ResolvedDiskRecord& r = m->record;
  return absl::StrCat("desc=", r.has_descriptor ? 1 : 0, " canon=", text(r.canonical_index_json),
                      " src=", text(r.source_index_json), " imh=", text(r.index_multihash),
                      " dmh=", text(r.data_multihash), " total=", text(r.total_size_bytes),
                      " srcb=", text(r.source_bytes), " st=", text(r.has_safetensors),
                      " ta=", text(m->tensor_aware));
}

TEST(SourceDiskMetadataTest, AHandleOverAMountedSourceIsTakenWithoutReadingTheDirectory) {
  SourceRegistryEntry mounted;
  mounted.kind = kSourceMountedSource;
  mounted.descriptor_present = true;
  mounted.canonical_index_bytes = "{index}";
  mounted.source_index_bytes = "{source}";
  mounted.index_multihash = "ih";
  mounted.data_multihash = "dh";
  mounted.format_kind = v2::DISK_SOURCE_FORMAT_KIND_PARTITIONED;
  mounted.tensor_aware = true;
  struct Case {
    const char* name;
    std::function<void(v2::PublicDiskSourceHandle&, std::optional<SourceRegistryEntry>&,
                       std::optional<std::string>&)>
        change;
    bool with_handle;
    std::string want;  // metadata_text, or the refusal's message
    bool described;    // the directory was read
  };
  const std::string described_text =
      "desc=0 canon={disk} src=- imh=disk-ih dmh=- total=- srcb=- st=1 ta=1";
  const std::vector<Case> cases = {
      {"entry and handle", [](auto&, auto&, auto&) {}, true,
       "desc=1 canon={index} src={source} imh=ih dmh=dh total=64 srcb=64 st=0 ta=1", false},
      {"no exact size", [](auto& h, auto&, auto&) { h.set_exact_size_bytes(0); }, true,
       "desc=1 canon={index} src={source} imh=ih dmh=dh total=- srcb=- st=0 ta=1", false},
      {"the handle's format and capability",
       [](auto& h, auto& e, auto&) {
         e->format_kind = 0;
         e->tensor_aware = false;
         h.set_format_kind(v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS);
         h.set_metadata_capability(v2::DISK_METADATA_CAPABILITY_BYTE_ONLY);
       },
       true, "desc=1 canon={index} src={source} imh=ih dmh=dh total=64 srcb=64 st=1 ta=0",
       false},
      {"a byte-only source of no known format",
       [](auto&, auto& e, auto&) {
         e->format_kind = 0;
         e->tensor_aware = false;
       },
       true, "desc=1 canon={index} src={source} imh=ih dmh=dh total=64 srcb=64 st=- ta=0", false},
      {"tensor-aware source of no known format", [](auto&, auto& e, auto&) { e->format_kind = 0; },
       true,
       "public_disk_source tensor-aware mounted-source metadata requires a daemon-resolved "
       "source format",
       false},
      {"index one byte off", [](auto& h, auto&, auto&) { h.set_canonical_index_bytes("{indey}"); },
       true,
       "public_disk_source.canonical_index_bytes does not match daemon-resolved canonical index",
       false},
      {"capability claim differs",
       [](auto& h, auto&, auto&) {
         h.set_metadata_capability(v2::DISK_METADATA_CAPABILITY_BYTE_ONLY);
       },
       true,
       "public_disk_source.metadata_capability does not match daemon-resolved mounted-source "
       "metadata",
       false},
      // An import's entry is no mounted source: the directory is read, the entry fills the rest.
      {"a handle over an import", [](auto&, auto& e, auto&) { e->kind = kSourceLocalImport; },
       true, "desc=0 canon={disk} src={source} imh=disk-ih dmh=dh total=- srcb=- st=1 ta=1", true},
      {"no handle", [](auto&, auto&, auto&) {}, false,
       "desc=0 canon={disk} src={source} imh=disk-ih dmh=dh total=- srcb=- st=1 ta=1", true},
      {"no handle, no entry", [](auto&, auto& e, auto&) { e.reset(); }, false, described_text,
       true},
      {"a failing read",
       [](auto&, auto&, auto& path) { path = "/models/unreadable"; }, false, "unreadable", true},
      {"an entry alone",
       [](auto&, auto&, auto& path) { path.reset(); }, false,
       "desc=1 canon={index} src={source} imh=ih dmh=dh total=- srcb=- st=- ta=1", false},
      {"nothing known",
       [](auto&, auto& e, auto& path) {
         e.reset();
         path.reset();
       },
       false, "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PublicDiskSourceHandle h;
    h.set_canonical_index_bytes("{index}");
    h.set_exact_size_bytes(64);
    std::optional<SourceRegistryEntry> entry = mounted;
    std::optional<std::string> path = "/models/m";
    c.change(h, entry, path);
    bool described = false;
    auto describe = [&](const std::string& at) -> absl::StatusOr<SourceDiskMetadata> {
      described = true;
      if (at == "/models/unreadable") return absl::NotFoundError("unreadable");
      SourceDiskMetadata m;
      m.record.canonical_index_json = "{disk}";
      m.record.index_multihash = "disk-ih";
      m.record.has_safetensors = true;
      m.tensor_aware = true;
      return m;
    };
    absl::StatusOr<std::optional<SourceDiskMetadata>> got =
        resolve_source_disk_metadata(c.with_handle ? &h : nullptr, entry, path, describe);
    EXPECT_EQ(got.ok() ? metadata_text(*got) : std::string(got.status().message()), c.want);
    EXPECT_EQ(described, c.described);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::owned_binding
