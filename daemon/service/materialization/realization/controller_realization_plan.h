#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::common::otel {
class ISpan;
}  // namespace marrowgate::common::otel

namespace marrowgate::daemon {
class RpcContext;
}  // namespace marrowgate::daemon

// The controller realization plan: what a realizing call of the daemon API produces, from which
// source selection, under which lifecycle, and which daemon managers are the authorities over
// the resource that backs it. Every realizing controller derives one with its call's builder
// (which ends in finalize_plan), writes it onto its span and checks that it admits the export and
// the authorities the controller is about to use, all before it takes any resource.
//
// The plan is advisory metadata with enforced invariants (validate_plan). Nothing here keeps
// state or takes a lock; apart from annotate_span nothing has a side effect.
namespace marrowgate::daemon::controller_realization {

struct GroupRealizationBeginContext;  // group_realization.h

struct ControllerRealizationPlan {
  struct Target {
    std::string target_kind;
    std::string resolved_artifact_id;
    std::string target_layout_digest;
    // Device UUID of the target; builders without one target device write a word ("CPU", "GPU",
    // "assembly", "target_set").
    std::string device;
    uint32_t pid = 0;  // 0: none
    uint32_t storage_count = 0;
    uint32_t offset_count = 0;
    uint32_t total_parts = 1;
    std::optional<std::string> group_id;
    std::optional<std::string> part_id;
    std::optional<std::string> operation_id;
  };
  struct SourceSelection {
    std::string source_selection_mode = "single_selection";
    std::string source_transport = "single_request";
    uint32_t collective_policy = daemon::v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
    // Where the members of a collective read the source from (a daemon::v2::SourceLocality); the
    // caller-target planners take it from the request's execution topology.
    uint32_t source_locality = daemon::v2::SOURCE_LOCALITY_SHARED_SOURCE;
    std::vector<std::string> readiness_steps;
    std::optional<std::string> version_set_id;
    std::optional<std::string> transaction_id;
    std::optional<std::string> source_selection_digest;
  };
  struct Lifecycle {
    std::string lifecycle_capability;
    std::string export_lifetime_kind = "request_scoped";
    std::string enforcement = "strict";
    std::string mutability = "caller_mutable";
    std::vector<std::string> release_policy;  // in the order the steps run
    uint32_t staged_publish_required = 0;
    uint32_t holder_bound = 0;
    bool stage_before_publish = false;
  };
  struct Managers {
    std::string body_backing = "none";
    std::string handle_lease = "none";
    std::string session_lifecycle = "none";
    std::string lifecycle_kernel = "none";
    std::string execution_commit = "none";

    friend bool operator==(const Managers&, const Managers&) = default;
  };
  struct ResourceEnvelope {
    std::string backing = "caller_region";
    std::string export_kind = "registered_region_direct_write";
    std::string projection = "completion";
    std::string owner = "caller_pid";
    std::vector<std::string> release_policy;  // equal to the lifecycle's
    std::string memory_domain = "cpu";
    std::string retention = "ephemeral";
    std::string stable_cache_preference = "none";
    std::string sharing = "private_local";
    std::vector<std::string> authorities;  // no duplicates, in derivation order
    Managers managers;
  };

  Target target;
  SourceSelection source_selection;
  Lifecycle lifecycle;
  ResourceEnvelope resource_envelope;
};

// A plan's source locality on the collective planner's scale: 0 auto, 2 shared source, 1
// host-local for every other value.
uint32_t planner_source_locality(uint32_t plan_source_locality);

// The four identity strings and the release policy as given, the four derived classifications
// (memory domain, retention, stable cache preference, sharing), the authorities, and all five
// manager names "none".
ControllerRealizationPlan::ResourceEnvelope make_resource_envelope(
    std::string backing, std::string export_kind, std::string projection, std::string owner,
    std::vector<std::string> release_policy);

// Readiness steps of a group member (options may be null): none unless enabled; then
// "member_readiness" (more than one part) and "group_acquire", then "staged_values" and
// "publish_barrier" when a staged publish is required.
std::vector<std::string> member_readiness_steps(const daemon::v2::GroupRealizationOptions* options);

// Digest of the bound source selection: the begin context's frozen part selection when it has an
// artifact id, else `selection`; absent when the bound selection has no artifact id. Options and
// begin context may be null. Internal when the selection cannot be serialized.
absl::StatusOr<std::optional<std::string>> source_selection_digest(
    const daemon::v2::GroupRealizationOptions* options,
    const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection);

// framed_digest("daemon-target-layout", serialized layout). Internal "failed to serialize
// target_layout for realization plan".
absl::StatusOr<std::string> target_layout_digest(const daemon::v2::TargetLayout& target_layout);

// Framed hashing: a field is its length as 8 big-endian bytes, then its bytes. framed_digest is
// the lowercase hex SHA-256 of framed(domain) + framed(payload); framed_list_digest frames each
// field into one payload first (so the list is framed twice).
void append_framed(std::string& buffer, std::string_view field);
std::string framed_digest(std::string_view domain, std::string_view payload);
std::string framed_list_digest(std::string_view domain, const std::vector<std::string>& fields);

// Appends `name` unless the list holds it already.
void push_unique(std::vector<std::string>& list, std::string_view name);

// The five manager names that the plan's envelope, target kind and collective policy imply.
ControllerRealizationPlan::Managers compute_manager_linkage(const ControllerRealizationPlan& plan);

// The invariants of a finished plan; the first violation is returned (InvalidArgument).
absl::Status validate_plan(const ControllerRealizationPlan& plan);

// Stores the manager linkage, validates, and hands the plan back.
absl::StatusOr<ControllerRealizationPlan> finalize_plan(ControllerRealizationPlan plan);

// Writes the twelve "mw.realization." string attributes of the plan onto the call's span.
void annotate_span(RpcContext& rpc_context, const ControllerRealizationPlan& plan);
void annotate_span(common::otel::ISpan& span, const ControllerRealizationPlan& plan);

// FailedPrecondition "{controller} expected controller export_kind={expected} but admitted
// export_kind={actual}".
absl::Status require_export_kind(const ControllerRealizationPlan& plan,
                                 std::string_view expected_export_kind,
                                 std::string_view controller_name);
// FailedPrecondition "{controller} requires controller resource authority {authority}".
absl::Status require_resource_authority(const ControllerRealizationPlan& plan,
                                        std::string_view authority,
                                        std::string_view controller_name);
// For the two process-visible handle exports: "HandleLeaseRegistry", "SessionLifecycleManager"
// and "LifecycleKernel", in this order; any other export passes.
absl::Status require_handle_export_authorities(const ControllerRealizationPlan& plan,
                                               std::string_view controller_name);

}  // namespace marrowgate::daemon::controller_realization
