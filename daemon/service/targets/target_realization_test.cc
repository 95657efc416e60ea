#include "daemon/service/targets/target_realization.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace tr = target_realization;
using common::otel::testing::attribute_string;
using common::otel::testing::process_recording_meter_provider;

constexpr char kTargetLocalPeer[] = "unix:/run/marrowgate.sock";
constexpr char kTargetTotal[] = "mw_store_materialize_into_target_total";

// Resolves every id to itself or to the configured binding target, or fails as told.
class TargetDiskSources final : public IRequestDiskSources {
 public:
  RequestDiskResolution resolution;
  absl::Status failure;

  absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id, bool,
                                                bool requester_is_local) override {
    local_requests.push_back(requester_is_local);
    if (!failure.ok()) return failure;
    RequestDiskResolution r = resolution;
    r.artifact_id = r.bound_artifact_id.value_or(std::string(artifact_id));
    return r;
  }
  absl::StatusOr<RequestDiskDescription> describe(const std::string&, bool) override {
    return absl::UnimplementedError("not used");
  }
  std::vector<bool> local_requests;
};

v2::GroupRealizationOptions joinable_group() {
  v2::GroupRealizationOptions options;
  options.set_enabled(true);
  options.set_deadline_unix_nanos(99);
  v2::KeyVersionReference* key = options.mutable_version()->mutable_key_reference();
  key->set_key("model");
  key->set_namespace_("ns");
  key->set_expected_generation(4);
  v2::SemanticGroupContext* group = options.mutable_group();
  group->set_group_kind("shards");
  group->set_group_id("llama");
  group->set_epoch(3);
  group->set_total_parts(2);
  group->set_part_id("p1");
  group->add_required_part_ids("p0");
  group->add_required_part_ids("p1");
  return options;
}

template <typename Request>
Request target_request() {
  Request r;
  r.mutable_selection()->set_artifact_id("cgid:model");
  r.mutable_target_layout()->add_storages()->set_vram_region_id("region-1");
  r.set_device_uuid("GPU-1");
  r.set_pid(1234);
  return r;
}

class TargetRealizationTest : public ::testing::Test {
 protected:
  void SetUp() override { make_service(); }

  void make_service(bool with_disk_sources = true) {
    TargetMaterializationService::Dep dep;
    dep.shutting_down = &shutting_down_;
    dep.daemon_id = "daemon-1";
    dep.daemon_session_id = "session-1";
    dep.disk_sources = with_disk_sources ? &disk_sources_ : nullptr;
    service_ = std::make_unique<TargetMaterializationService>(std::move(dep));
  }

  // The reason of the one outcome recorded so far.
  std::string recorded_reason() {
    const auto measurements = process_recording_meter_provider()->measurements(kTargetTotal);
    if (measurements.size() != 1) return "<" + std::to_string(measurements.size()) + " records>";
    EXPECT_EQ(attribute_string(measurements[0].attributes, "result"), "error");
    return attribute_string(measurements[0].attributes, "reason");
  }

  std::atomic<bool> shutting_down_{false};
  TargetDiskSources disk_sources_;
  std::unique_ptr<TargetMaterializationService> service_;
};

// Every refusal of admission, in the order the call meets them: each case breaks one thing of an
// otherwise valid request, so an earlier check that swallowed a later one shows here.
TEST_F(TargetRealizationTest, RefusalsCarryTheirReasonAndStatus) {
  struct Case {
    const char* name;
    std::function<void(v2::MaterializeIntoTargetRequest&)> mutate;
    std::string peer = kTargetLocalPeer;
    absl::Status disk_failure = absl::OkStatus();
    grpc::StatusCode code;
    std::string message;  // exact; empty: not checked
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"group_options_invalid",
       [](auto& r) {
         r.mutable_group_realization()->set_enabled(true);
       },
       kTargetLocalPeer, absl::OkStatus(), grpc::StatusCode::INVALID_ARGUMENT, "",
       "group_realization_invalid"},
      {"staged_publish_required",
       [](auto& r) {
         *r.mutable_group_realization() = joinable_group();
         r.mutable_group_realization()->set_require_staged_publish(true);
       },
       kTargetLocalPeer, absl::OkStatus(), grpc::StatusCode::FAILED_PRECONDITION,
       "group_realization.require_staged_publish requires a staged resource path",
       "group_realization_staging_unsupported"},
      {"policy_contradicts_itself",
       [](auto& r) {
         r.mutable_source_policy()->set_allow_p2p(false);
         r.mutable_source_policy()->set_preference(v2::SOURCE_PREFERENCE_PREFER_P2P);
       },
       kTargetLocalPeer, absl::OkStatus(), grpc::StatusCode::INVALID_ARGUMENT, "", "policy_invalid"},
      {"remote_peer", [](auto&) {}, "ipv4:10.1.2.3:5000", absl::OkStatus(),
       grpc::StatusCode::PERMISSION_DENIED, "MaterializeIntoTarget is local-only (loopback/UDS)",
       "non_loopback_peer"},
      // A transport that cannot name its caller is not taken for a local one.
      {"empty_peer", [](auto&) {}, "", absl::OkStatus(), grpc::StatusCode::PERMISSION_DENIED,
       "MaterializeIntoTarget is local-only (loopback/UDS)", "non_loopback_peer"},
      {"unknown_peer", [](auto&) {}, "unknown", absl::OkStatus(),
       grpc::StatusCode::PERMISSION_DENIED, "MaterializeIntoTarget is local-only (loopback/UDS)",
       "non_loopback_peer"},
      {"no_selection", [](auto& r) { r.clear_selection(); }, kTargetLocalPeer, absl::OkStatus(),
       grpc::StatusCode::INVALID_ARGUMENT, "selection is required for MaterializeIntoTarget",
       "missing_artifact_id"},
      // Group realization enabled without a selection passes the selection check and then needs
      // the global store this daemon does not have.
      {"group_without_store",
       [](auto& r) {
         r.clear_selection();
         *r.mutable_group_realization() = joinable_group();
       },
       kTargetLocalPeer, absl::OkStatus(), grpc::StatusCode::UNAVAILABLE,
       "GlobalStoreClient is required for group_realization", "group_realization_begin_failed"},
      {"empty_artifact_id", [](auto& r) { r.mutable_selection()->clear_artifact_id(); },
       kTargetLocalPeer, absl::OkStatus(), grpc::StatusCode::INVALID_ARGUMENT,
       "selection.artifact_id is required for MaterializeIntoTarget", "missing_artifact_id"},
      {"disk_resolution_fails", [](auto&) {}, kTargetLocalPeer,
       absl::FailedPreconditionError("re-resolve the source path"),
       grpc::StatusCode::FAILED_PRECONDITION, "re-resolve the source path", "binding_error"},
      {"no_layout", [](auto& r) { r.clear_target_layout(); }, kTargetLocalPeer, absl::OkStatus(),
       grpc::StatusCode::INVALID_ARGUMENT, "target_layout is required", "layout_missing"},
      {"no_device", [](auto& r) { r.clear_device_uuid(); }, kTargetLocalPeer, absl::OkStatus(),
       grpc::StatusCode::INVALID_ARGUMENT, "device_uuid is required", "device_uuid_missing"},
      {"no_pid", [](auto& r) { r.set_pid(0); }, kTargetLocalPeer, absl::OkStatus(),
       grpc::StatusCode::INVALID_ARGUMENT, "pid is required for MaterializeIntoTarget",
       "owner_pid_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_recording_meter_provider()->clear();
    disk_sources_.failure = c.disk_failure;
    auto request = target_request<v2::MaterializeIntoTargetRequest>();
    c.mutate(request);
    tr::PreparedTargetRealization prepared;
    const grpc::Status status =
        service_->prepare_target_realization(nullptr, c.peer, request, prepared);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(recorded_reason(), c.reason);
  }
}

TEST_F(TargetRealizationTest, MappedCallNamesItselfInItsRefusals) {
  auto request = target_request<v2::MaterializeIntoMappedTargetRequest>();
  request.set_pid(-1);
  tr::PreparedTargetRealization prepared;
  grpc::Status status = service_->prepare_target_realization(nullptr, kTargetLocalPeer, request, prepared);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "pid is required for MaterializeIntoMappedTarget");

  status = service_->prepare_target_realization(nullptr, "ipv6:[2001:db8::1]:80", request, prepared);
  EXPECT_EQ(status.error_message(), "MaterializeIntoMappedTarget is local-only (loopback/UDS)");
}

TEST_F(TargetRealizationTest, AdmittedCallCarriesResolvedIdAndCallerTargetPlan) {
  disk_sources_.resolution.bound_artifact_id = "mi2:index:data";
  disk_sources_.resolution.disk_path = "/store/model";
  disk_sources_.resolution.source_entry_present = true;
  disk_sources_.resolution.global_store_connected = true;
  process_recording_meter_provider()->clear();

  tr::PreparedTargetRealization prepared;
  auto request = target_request<v2::MaterializeIntoTargetRequest>();
  request.set_placement(v2::TRANSFORM_PLACEMENT_SERVER);
  const grpc::Status status =
      service_->prepare_target_realization(nullptr, "ipv4:127.0.0.1:4000", request, prepared);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // A target call's source policy is the caller's; the placement is the replica call's alone.
  EXPECT_EQ(prepared.policy.caller_flag, 1);
  EXPECT_EQ(prepared.policy.transform_placement, v2::TRANSFORM_PLACEMENT_UNSPECIFIED);
  EXPECT_EQ(prepared.selection.artifact_id(), "cgid:model");
  EXPECT_EQ(prepared.artifact_id, "mi2:index:data");
  EXPECT_EQ(prepared.disk_path, "/store/model");
  // A source-registry entry makes the directory the index authority even with a store connected.
  EXPECT_EQ(prepared.index_authority, materialization_index_source::kIndexFromDisk);
  EXPECT_EQ(prepared.plan.resource_envelope.export_kind, "registered_region_direct_write");
  EXPECT_TRUE(controller_realization::require_resource_authority(prepared.plan,
                                                                 "caller_allocation", "test")
                  .ok());
  // The peer was checked first, so the resolution may offer a local import's path.
  EXPECT_EQ(disk_sources_.local_requests, std::vector<bool>{true});
  // Admission records nothing on success; the call records its own outcome at the end.
  EXPECT_TRUE(process_recording_meter_provider()->measurements(kTargetTotal).empty());

  // Without disk sources the id is taken as given; no store means the directory is the authority.
  make_service(/*with_disk_sources=*/false);
  tr::PreparedTargetRealization plain;
  ASSERT_TRUE(service_
                  ->prepare_target_realization(
                      nullptr, kTargetLocalPeer,
                      target_request<v2::MaterializeIntoMappedTargetRequest>(), plain)
                  .ok());
  EXPECT_EQ(plain.artifact_id, "cgid:model");
  EXPECT_FALSE(plain.disk_path.has_value());
  EXPECT_EQ(plain.index_authority, materialization_index_source::kIndexFromDisk);
}

TEST(RemainingCallBudgetTest, FollowsTheDeadline) {
  const absl::Time now = absl::FromUnixSeconds(1000000);
  const auto at = [&](absl::Duration left) { return absl::ToChronoTime(now + left); };
  EXPECT_EQ(tr::remaining_call_budget_ms(std::chrono::system_clock::time_point::max(), now),
            600000u);
  EXPECT_EQ(tr::remaining_call_budget_ms(at(absl::Seconds(-1)), now), 0u);
  EXPECT_EQ(tr::remaining_call_budget_ms(at(absl::ZeroDuration()), now), 0u);
  EXPECT_EQ(tr::remaining_call_budget_ms(at(absl::Microseconds(300)), now), 1u);
  EXPECT_EQ(tr::remaining_call_budget_ms(at(absl::Milliseconds(4500)), now), 4500u);
  EXPECT_EQ(tr::remaining_call_budget_ms(at(absl::Hours(1)), now), 1800000u);
}

TEST(TargetVerificationTest, ExpectedHashByTargetKind) {
  constexpr uint32_t kCanonical = v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED;
  constexpr uint32_t kView = v2::TargetLayout::INDEX_KIND_VIEW;
  struct Case {
    const char* name;
    bool enabled;
    tr::VerificationInputs inputs;
    absl::StatusOr<std::string> view_lookup;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"switch_off", false, {"mi2:idx:data", kCanonical}, std::string("h"), std::nullopt},
      {"whole_mi2", true, {"mi2:idx:data:more", kCanonical}, std::string("h"),
       std::string("data:more")},
      {"whole_cgid", true, {"cgid:model", kCanonical}, std::string("h"), std::nullopt},
      {"tensor_subset", true, {"mi2:idx:data", kCanonical, true}, std::string("h"), std::nullopt},
      {"view_hash_in_plan", true, {"mi2:idx:data", kView, false, true, "v1", "planned"},
       std::string("fetched"), std::string("planned")},
      {"view_hash_fetched", true, {"mi2:idx:data", kView, false, true, "v1", ""},
       std::string("fetched"), std::string("fetched")},
      {"view_hash_unavailable", true, {"mi2:idx:data", kView, false, true, "v1", ""},
       absl::NotFoundError("no view"), std::nullopt},
  };
  auto* meters = process_recording_meter_provider().get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meters->clear();
    const auto lookup = [&](std::string_view artifact_id, std::string_view view_id) {
      EXPECT_EQ(artifact_id, c.inputs.artifact_id);
      EXPECT_EQ(view_id, c.inputs.view_id);
      return c.view_lookup;
    };
    EXPECT_EQ(tr::decide_target_verification(c.enabled, c.inputs, lookup), c.expected);
    EXPECT_EQ(meters->counter_sum("mw_store_materialize_into_target_verification_enabled_total"),
              c.expected.has_value() ? 1 : 0);
    EXPECT_EQ(meters->counter_sum("mw_store_materialize_into_target_verification_skipped_total"),
              c.expected.has_value() ? 0 : 1);
  }
}

// Admission starts every call's realization from the default plan and hands the planner's plan on
// by copy and move: the defaults the planners build on, and every section surviving both.
TEST(TargetRealizationPlanTest, StartsFromTheDefaultPlanAndCopiesItWhole) {
  const tr::PreparedTargetRealization fresh;
  const controller_realization::ControllerRealizationPlan& plan = fresh.plan;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"target_kind", plan.target.target_kind},
      {"source_selection_mode", plan.source_selection.source_selection_mode},
      {"source_transport", plan.source_selection.source_transport},
      {"lifecycle_capability", plan.lifecycle.lifecycle_capability},
      {"export_lifetime_kind", plan.lifecycle.export_lifetime_kind},
      {"enforcement", plan.lifecycle.enforcement},
      {"mutability", plan.lifecycle.mutability},
      {"resource_backing", plan.resource_envelope.backing},
      {"resource_export", plan.resource_envelope.export_kind},
      {"resource_projection", plan.resource_envelope.projection},
      {"resource_owner", plan.resource_envelope.owner},
      {"memory_domain", plan.resource_envelope.memory_domain},
      {"retention", plan.resource_envelope.retention},
      {"stable_cache_preference", plan.resource_envelope.stable_cache_preference},
      {"sharing", plan.resource_envelope.sharing},
      {"body_backing", plan.resource_envelope.managers.body_backing},
      {"handle_lease", plan.resource_envelope.managers.handle_lease},
      {"session_lifecycle", plan.resource_envelope.managers.session_lifecycle},
      {"lifecycle_kernel", plan.resource_envelope.managers.lifecycle_kernel},
      {"execution_commit", plan.resource_envelope.managers.execution_commit},
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"target_kind", ""},
      {"source_selection_mode", "single_selection"},
      {"source_transport", "single_request"},
      {"lifecycle_capability", ""},
      {"export_lifetime_kind", "request_scoped"},
      {"enforcement", "strict"},
      {"mutability", "caller_mutable"},
      {"resource_backing", "caller_region"},
      {"resource_export", "registered_region_direct_write"},
      {"resource_projection", "completion"},
      {"resource_owner", "caller_pid"},
      {"memory_domain", "cpu"},
      {"retention", "ephemeral"},
      {"stable_cache_preference", "none"},
      {"sharing", "private_local"},
      {"body_backing", "none"},
      {"handle_lease", "none"},
      {"session_lifecycle", "none"},
      {"lifecycle_kernel", "none"},
      {"execution_commit", "none"},
  };
  EXPECT_EQ(texts, want);
  EXPECT_EQ(plan.target.total_parts, 1u);
  EXPECT_EQ(plan.target.storage_count, 0u);
  EXPECT_FALSE(plan.target.group_id.has_value());
  EXPECT_FALSE(plan.target.operation_id.has_value());
  EXPECT_EQ(plan.source_selection.collective_policy, 3u);
  EXPECT_TRUE(plan.source_selection.readiness_steps.empty());
  EXPECT_FALSE(plan.source_selection.source_selection_digest.has_value());
  EXPECT_TRUE(plan.lifecycle.release_policy.empty());
  EXPECT_FALSE(plan.lifecycle.stage_before_publish);
  EXPECT_TRUE(plan.resource_envelope.authorities.empty());
  EXPECT_EQ(materialization_index_source::kIndexFromStoreEngine, fresh.index_authority);
  // Nothing planned yet: the planner's validation refuses it for its first missing field.
  EXPECT_EQ(controller_realization::validate_plan(plan).message(),
            "controller realization plan requires target_kind");

  // A planned call's plan, copied and moved, section by section.
  TargetDiskSources disk;
  TargetMaterializationService::Dep dep;
  dep.disk_sources = &disk;
  TargetMaterializationService service(std::move(dep));
  tr::PreparedTargetRealization planned;
  ASSERT_TRUE(service
                  .prepare_target_realization(
                      nullptr, kTargetLocalPeer,
                      target_request<v2::MaterializeIntoTargetRequest>(), planned)
                  .ok());
  const controller_realization::ControllerRealizationPlan& original = planned.plan;
  ASSERT_TRUE(controller_realization::validate_plan(original).ok());
  const auto same = [&](const controller_realization::ControllerRealizationPlan& p) {
    controller_realization::ControllerRealizationPlan sections;
    sections.target = p.target;
    sections.source_selection = p.source_selection;
    sections.lifecycle = p.lifecycle;
    sections.resource_envelope = p.resource_envelope;
    EXPECT_EQ(sections.target.target_kind, original.target.target_kind);
    EXPECT_EQ(sections.target.pid, original.target.pid);
    EXPECT_EQ(sections.target.target_layout_digest, original.target.target_layout_digest);
    EXPECT_EQ(sections.source_selection.source_selection_digest,
              original.source_selection.source_selection_digest);
    EXPECT_EQ(sections.lifecycle.release_policy, original.lifecycle.release_policy);
    EXPECT_EQ(sections.lifecycle.lifecycle_capability, original.lifecycle.lifecycle_capability);
    EXPECT_EQ(sections.resource_envelope.authorities, original.resource_envelope.authorities);
    EXPECT_EQ(sections.resource_envelope.managers, original.resource_envelope.managers);
    EXPECT_TRUE(controller_realization::validate_plan(sections).ok());
  };
  const tr::PreparedTargetRealization copied = planned;
  same(copied.plan);
  tr::PreparedTargetRealization source = planned;
  const tr::PreparedTargetRealization moved = std::move(source);
  same(moved.plan);
  EXPECT_EQ(moved.plan.target.target_kind, "caller_tensors");
}

}  // namespace
}  // namespace marrowgate::daemon
