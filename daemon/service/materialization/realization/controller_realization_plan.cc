/*
 * Derives the dependent parts of a realization plan, checks the finished plan and answers
 * questions about it. make_resource_envelope turns a few descriptive strings into sharing,
 * retention and an ordered list of authorities, leaving the manager linkage open. finalize_plan
 * fills in that linkage from the complete plan and then validates it, so it has to run after the
 * target, source selection and lifecycle are set. The digest functions share one length-framed
 * encoding hashed with SHA-256. Nothing here keeps state between calls; the span and require
 * functions only read a plan.
 */
#include "daemon/service/materialization/realization/controller_realization_plan.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/otel/trace.h"
#include "core/common/string_view.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/rpc/rpc_context.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using common::av;

constexpr std::string_view kCudaIpcLease = "cuda_ipc_lease";
constexpr std::string_view kCpuMemfdLease = "cpu_memfd_lease";

// Membership here has several effects at once: it adds three authorities, sets the sharing, and
// obliges the plan to have a token-backed lifetime.
bool is_handle_export(std::string_view export_kind) {
  return export_kind == kCudaIpcLease || export_kind == kCpuMemfdLease;
}

// A prefix match, so any backing that begins with this text counts as retained, whatever follows.
bool is_retained_backing(std::string_view backing) {
  return absl::StartsWith(av(backing), "daemon_retained");
}

// Backings the daemon keeps beyond the request: retained ones, published replicas, assembly
// workspaces and daemon-owned bindings.
bool is_daemon_kept_backing(std::string_view backing) {
  return is_retained_backing(backing) || backing == "daemon_published_replica" ||
         backing == "assembly_workspace" || backing == "daemon_binding";
}

bool contains(std::string_view text, std::string_view part) {
  return absl::StrContains(av(text), av(part));
}

bool has_authority(const ControllerRealizationPlan::ResourceEnvelope& envelope,
                   std::string_view authority) {
  for (const std::string& a : envelope.authorities) {
    if (a == authority) return true;
  }
  return false;
}

// The execution commit kind of a target kind, or empty for kinds that commit nothing.
std::string_view commit_kind(std::string_view target_kind) {
  struct Row {
    std::string_view target_kind;
    std::string_view commit_kind;
  };
  // The rows hold views of string literals in static storage, so a returned view stays valid. Two
  // kinds may share a commit kind, as an owned binding and its refill do. The plain kind "binding"
  // has no row and gets the empty result.
  static constexpr Row kRows[] = {
      {"caller_tensors", "direct_write"},
      {"binding_adopted", "mapped_target"},
      {"tensor_dict", "replica_materialization"},
      {"retained_replica", "replica_materialization"},
      {"binding_owned", "binding_materialization"},
      {"binding_owned_refill", "binding_materialization"},
      {"retained_binding", "retained_binding_materialization"},
      {"target_set", "retained_binding_materialization"},
  };
  for (const Row& row : kRows) {
    if (row.target_kind == target_kind) return row.commit_kind;
  }
  return {};
}

// Any other value, including ones the enum does not define, counts as not collective.
bool is_collective_capable_policy(uint32_t policy) {
  return policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE ||
         policy == v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST;
}

// Classifies by id prefix; "mi2:a" matches neither and is a durable artifact. The returned text is
// hashed into the source selection digest, so changing a name changes the digests.
std::string_view source_class(std::string_view artifact_id) {
  if (absl::StartsWith(av(artifact_id), "msa1:")) return "mounted_source";
  if (absl::StartsWith(av(artifact_id), "cgid:")) return "byte_artifact";
  return "durable_artifact";
}

}  // namespace

ControllerRealizationPlan::ResourceEnvelope make_resource_envelope(
    std::string backing, std::string export_kind, std::string projection, std::string owner,
    std::vector<std::string> release_policy) {
  ControllerRealizationPlan::ResourceEnvelope e;
  e.backing = std::move(backing);
  e.export_kind = std::move(export_kind);
  e.projection = std::move(projection);
  e.owner = std::move(owner);
  e.release_policy = std::move(release_policy);
  // Short views of the envelope's own strings, taken after the moves because the parameters are
  // empty or unspecified by then. These four fields must not be modified while the views are in
  // use.
  const std::string_view b = e.backing, x = e.export_kind, p = e.projection, o = e.owner;

  // Decided by the export alone: a daemon binding that exports no CUDA lease is reported as "cpu".
  e.memory_domain = x == kCudaIpcLease ? "gpu" : "cpu";
  e.retention = is_daemon_kept_backing(b) ? "retained" : "ephemeral";
  // Narrower than retention: an assembly workspace or daemon binding is retained but has no cache
  // preference.
  e.stable_cache_preference =
      (b == "daemon_published_replica" || is_retained_backing(b)) ? "prefer_stable" : "none";
  if (x == "publication_lease") {
    e.sharing = "remote_shareable";
  } else if (is_handle_export(x) || contains(x, "binding_reservation")) {
    e.sharing = "local_read_mostly";
  } else {
    e.sharing = "private_local";
  }

  // Exactly one of these three names is added first, so the list is never empty, as validate_plan
  // demands.
  if (b == "caller_region") {
    push_unique(e.authorities, "caller_allocation");
  } else if (b == "assembly_workspace") {
    push_unique(e.authorities, "assembly_registry");
  } else {
    push_unique(e.authorities, "BodyBackingManager");
  }
  // One mention in any of the four strings is enough. A "caller_region" backing still gets the
  // registry when its owner is "binding_registry".
  if (contains(b, "binding") || contains(x, "binding") || contains(p, "binding") ||
      contains(o, "binding")) {
    push_unique(e.authorities, "BindingRegistry");
  }
  // For "cuda_ipc_lease" on "daemon_binding" the list becomes BodyBackingManager, BindingRegistry,
  // HandleLeaseRegistry, SessionLifecycleManager, LifecycleKernel. The later push for the kept
  // backing then adds nothing.
  if (is_handle_export(x)) {
    push_unique(e.authorities, "HandleLeaseRegistry");
    push_unique(e.authorities, "SessionLifecycleManager");
    push_unique(e.authorities, "LifecycleKernel");
  }
  if (x == "publication_lease" || o == "runtime_publication") {
    push_unique(e.authorities, "LifecycleKernel");
  }
  if (x == "operation_lease") push_unique(e.authorities, "OperationLeaseRegistry");
  if (o == "daemon_session" || is_daemon_kept_backing(b)) {
    push_unique(e.authorities, "SessionLifecycleManager");
  }
  // The linkage also depends on target kind and collective policy, which are not known here;
  // finalize_plan computes it.
  e.managers = ControllerRealizationPlan::Managers{};
  return e;
}

// Null or disabled options give no steps. An enabled group of 1 part without staging gives just
// "group_acquire", as there are no other members to wait for.
std::vector<std::string> member_readiness_steps(const v2::GroupRealizationOptions* options) {
  std::vector<std::string> steps;
  if (options == nullptr || !options->enabled()) return steps;
  if (options->group().total_parts() > 1) steps.emplace_back("member_readiness");
  steps.emplace_back("group_acquire");
  if (options->require_staged_publish()) {
    steps.emplace_back("staged_values");
    steps.emplace_back("publish_barrier");
  }
  return steps;
}

absl::StatusOr<std::optional<std::string>> source_selection_digest(
    const v2::GroupRealizationOptions* options, const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection) {
  // The selection frozen when the group realization began takes precedence if it names an
  // artifact. If neither names one, the result is an empty optional with an OK status, which
  // callers must tell apart from an error.
  const common::v1::ArtifactSelection& bound =
      begin_context != nullptr && !begin_context->frozen_selection.artifact_id().empty()
          ? begin_context->frozen_selection
          : selection;
  if (bound.artifact_id().empty()) return std::optional<std::string>();
  // Deterministic bytes: a view spec's map must not change the digest between two builds.
  absl::StatusOr<std::string> encoded = rules::serialize_deterministically(bound);
  if (!encoded.ok()) {
    return absl::InternalError("failed to serialize source selection for realization plan");
  }
  // Chosen separately from the selection: a begin context may supply the hash even when it has no
  // frozen artifact id.
  const std::string& selection_hash =
      begin_context != nullptr && !begin_context->selection_hash.empty()
          ? begin_context->selection_hash
          : bound.selection_hash();
  const bool mounted = absl::StartsWith(bound.artifact_id(), "msa1:");
  std::string generation;
  // A key generation of 0 in the context means none, and the options are consulted next. There
  // presence decides, so an expected generation of 0 is hashed as "0", while no generation is
  // hashed as an empty field.
  if (begin_context != nullptr && begin_context->key_generation != 0) {
    generation = absl::StrCat(begin_context->key_generation);
  } else if (options != nullptr && options->enabled() && options->version().has_key_reference() &&
             options->version().key_reference().has_expected_generation()) {
    generation = absl::StrCat(options->version().key_reference().expected_generation());
  }
  std::string buffer;
  // The leading text separates this digest from others over the same bytes. The order and number
  // of the fields below are part of the result, so any change to them changes every digest.
  append_framed(buffer, "marrowgate.controller.source_selection_digest.v1");
  append_framed(buffer, *encoded);
  append_framed(buffer, bound.logical_layout_hash());
  append_framed(buffer, selection_hash);
  append_framed(buffer, source_class(bound.artifact_id()));
  append_framed(buffer, mounted ? "daemon_local_mounted_source" : "daemon_mediated_durable");
  append_framed(buffer, generation);
  const std::vector<uint8_t> digest = common::sha256(buffer.data(), buffer.size());
  return std::optional<std::string>(common::to_lower_hex(digest.data(), digest.size()));
}

absl::StatusOr<std::string> target_layout_digest(const v2::TargetLayout& target_layout) {
  absl::StatusOr<std::string> encoded = rules::serialize_deterministically(target_layout);
  if (!encoded.ok()) {
    return absl::InternalError("failed to serialize target_layout for realization plan");
  }
  return framed_digest("daemon-target-layout", *encoded);
}

// Writes the length as eight bytes, most significant first, then the field. "op" becomes seven
// zero bytes, a 2 and the two letters. The lengths keep {"ab", "c"} and {"a", "bc"} from producing
// the same buffer.
void append_framed(std::string& buffer, std::string_view field) {
  const uint64_t length = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  buffer.append(field);
}

std::string framed_digest(std::string_view domain, std::string_view payload) {
  std::string buffer;
  // 16 is the room for the two eight-byte length prefixes.
  buffer.reserve(16 + domain.size() + payload.size());
  append_framed(buffer, domain);
  append_framed(buffer, payload);
  const std::vector<uint8_t> digest = common::sha256(buffer.data(), buffer.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

// The fields are framed into one payload, which is then framed again beside the domain. {"ab",
// "c"} gives a payload of 8 + 2 + 8 + 1 = 19 bytes; an empty field still adds its eight length
// bytes, so {"a"} and {"a", ""} differ.
std::string framed_list_digest(std::string_view domain, const std::vector<std::string>& fields) {
  std::string payload;
  for (const std::string& field : fields) append_framed(payload, field);
  return framed_digest(domain, payload);
}

// A repeated name keeps its first position, so the list order depends on the order of the calls
// and not on how often a name is added.
void push_unique(std::vector<std::string>& list, std::string_view name) {
  for (const std::string& existing : list) {
    if (existing == name) return;
  }
  list.emplace_back(name);
}

// A pure function of the plan, which is what lets validate_plan repeat it and compare. A manager
// whose authority is missing keeps its default text.
ControllerRealizationPlan::Managers compute_manager_linkage(const ControllerRealizationPlan& plan) {
  const ControllerRealizationPlan::ResourceEnvelope& e = plan.resource_envelope;
  ControllerRealizationPlan::Managers m;
  if (has_authority(e, "BodyBackingManager")) {
    m.body_backing =
        absl::StrCat("BodyBackingManager:", e.backing, ":", e.retention, ":", e.sharing);
  }
  if (has_authority(e, "HandleLeaseRegistry")) {
    m.handle_lease = absl::StrCat("HandleLeaseRegistry:", e.export_kind);
  }
  if (has_authority(e, "SessionLifecycleManager")) {
    // The first match wins, and the export is considered before the backing. A CUDA lease on a
    // kept daemon binding thus reads "cuda_ipc_lease:pid_use_lease" and not "retained_backing".
    if (is_handle_export(e.export_kind)) {
      m.session_lifecycle =
          absl::StrCat("SessionLifecycleManager:", e.export_kind, ":pid_use_lease");
    } else if (e.export_kind == "operation_lease") {
      m.session_lifecycle = "SessionLifecycleManager:operation_lease";
    } else if (contains(e.export_kind, "binding_reservation")) {
      m.session_lifecycle = "SessionLifecycleManager:retained_binding_reservation";
    } else if (e.owner == "daemon_session") {
      m.session_lifecycle = "SessionLifecycleManager:daemon_session_retention";
    } else if (is_daemon_kept_backing(e.backing)) {
      m.session_lifecycle = "SessionLifecycleManager:retained_backing";
    } else {
      m.session_lifecycle = "SessionLifecycleManager:resource_lifecycle";
    }
  }
  if (has_authority(e, "LifecycleKernel")) {
    if (is_handle_export(e.export_kind)) {
      m.lifecycle_kernel = "LifecycleKernel:handle_lease_capability";
    } else if (e.export_kind == "publication_lease" || e.owner == "runtime_publication") {
      m.lifecycle_kernel = "LifecycleKernel:publication_capability";
    } else {
      m.lifecycle_kernel = "LifecycleKernel:capability";
    }
  }
  const std::string_view commit = commit_kind(plan.target.target_kind);
  // Depends on the target kind and not on an authority. "binding_owned" with a collective-first
  // policy gives "ExecutionCommitReport:binding_materialization:collective_capable".
  if (!commit.empty()) {
    m.execution_commit = absl::StrCat(
        "ExecutionCommitReport:", av(commit), ":",
        is_collective_capable_policy(plan.source_selection.collective_policy) ? "collective_capable"
                                                                              : "single_executor");
  }
  return m;
}

// Reports the first broken rule as an invalid argument; the emptiness checks come before those
// that compare fields with each other.
absl::Status validate_plan(const ControllerRealizationPlan& plan) {
  auto invalid = [](const char* message) { return absl::InvalidArgumentError(message); };
  const ControllerRealizationPlan::ResourceEnvelope& e = plan.resource_envelope;
  if (plan.target.target_kind.empty()) {
    return invalid("controller realization plan requires target_kind");
  }
  if (plan.lifecycle.lifecycle_capability.empty()) {
    return invalid("controller realization plan requires lifecycle capability");
  }
  if (plan.lifecycle.export_lifetime_kind.empty()) {
    return invalid("controller realization plan requires export_lifetime_kind");
  }
  if (e.backing.empty() || e.export_kind.empty() || e.projection.empty() || e.owner.empty()) {
    return invalid("controller realization plan requires resource envelope identity fields");
  }
  if (e.authorities.empty()) {
    return invalid("controller realization plan requires resource authorities");
  }
  // The policy is stored in both the envelope and the lifecycle, and the two copies must agree in
  // content and order.
  if (e.release_policy != plan.lifecycle.release_policy) {
    return invalid("resource envelope release_policy must match lifecycle release_policy");
  }
  // A handle reaches another process, so its lifetime must be tied to a token: "cuda_ipc_lease"
  // with "request_scoped" is refused.
  if (is_handle_export(e.export_kind) &&
      plan.lifecycle.export_lifetime_kind != "runtime_attachment" &&
      plan.lifecycle.export_lifetime_kind != "handle_lease") {
    return invalid("process-visible controller exports require token-backed lifetime");
  }
  // Recomputes the linkage, so a plan whose envelope, target kind or collective policy was changed
  // after finalizing fails here.
  if (e.managers != compute_manager_linkage(plan)) {
    return invalid(
        "controller realization plan resource manager linkage must match resource envelope "
        "authorities");
  }
  return absl::OkStatus();
}

// The linkage must be set before validation, which would otherwise reject the default managers of
// a new envelope whenever an authority calls for more.
absl::StatusOr<ControllerRealizationPlan> finalize_plan(ControllerRealizationPlan plan) {
  plan.resource_envelope.managers = compute_manager_linkage(plan);
  if (absl::Status s = validate_plan(plan); !s.ok()) return s;
  return plan;
}

// Automatic maps to 0 and a shared source to 2. Everything else, including values the enum does
// not define, becomes 1.
uint32_t planner_source_locality(uint32_t plan_source_locality) {
  switch (plan_source_locality) {
    case daemon::v2::SOURCE_LOCALITY_AUTO:
      return 0;
    case daemon::v2::SOURCE_LOCALITY_SHARED_SOURCE:
      return 2;
    default:
      return 1;
  }
}

void annotate_span(RpcContext& rpc_context, const ControllerRealizationPlan& plan) {
  annotate_span(rpc_context.span(), plan);
}

void annotate_span(common::otel::ISpan& span, const ControllerRealizationPlan& plan) {
  const ControllerRealizationPlan::ResourceEnvelope& e = plan.resource_envelope;
  // Holds pointers into the plan to avoid copying the strings; they are used only within this
  // call, while the plan reference is valid.
  const std::pair<std::string_view, const std::string*> attributes[] = {
      {"mw.realization.target_kind", &plan.target.target_kind},
      {"mw.realization.source_selection_mode", &plan.source_selection.source_selection_mode},
      {"mw.realization.lifecycle_capability", &plan.lifecycle.lifecycle_capability},
      {"mw.realization.resource_backing", &e.backing},
      {"mw.realization.resource_export", &e.export_kind},
      {"mw.realization.resource_projection", &e.projection},
      {"mw.realization.resource_owner", &e.owner},
      {"mw.realization.manager.body_backing", &e.managers.body_backing},
      {"mw.realization.manager.handle_lease", &e.managers.handle_lease},
      {"mw.realization.manager.session_lifecycle", &e.managers.session_lifecycle},
      {"mw.realization.manager.lifecycle_kernel", &e.managers.lifecycle_kernel},
      {"mw.realization.manager.execution_commit", &e.managers.execution_commit},
  };
  for (const auto& [key, value] : attributes) span.set_attribute(key, *value);
}

// Returns a failed precondition rather than an invalid argument, as the plan may be valid in
// itself but not suit the calling controller, which the message names.
absl::Status require_export_kind(const ControllerRealizationPlan& plan,
                                 std::string_view expected_export_kind,
                                 std::string_view controller_name) {
  if (plan.resource_envelope.export_kind == expected_export_kind) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(
      av(controller_name), " expected controller export_kind=", av(expected_export_kind),
      " but admitted export_kind=", plan.resource_envelope.export_kind));
}

absl::Status require_resource_authority(const ControllerRealizationPlan& plan,
                                        std::string_view authority,
                                        std::string_view controller_name) {
  if (has_authority(plan.resource_envelope, authority)) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat(av(controller_name), " requires controller resource authority ", av(authority)));
}

// Plans without a handle export pass at once. Otherwise the first missing authority, in the order
// listed, is the one reported.
absl::Status require_handle_export_authorities(const ControllerRealizationPlan& plan,
                                               std::string_view controller_name) {
  if (!is_handle_export(plan.resource_envelope.export_kind)) return absl::OkStatus();
  for (std::string_view authority :
       {"HandleLeaseRegistry", "SessionLifecycleManager", "LifecycleKernel"}) {
    if (absl::Status s = require_resource_authority(plan, authority, controller_name); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::controller_realization
