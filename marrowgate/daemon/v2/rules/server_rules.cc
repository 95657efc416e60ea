/*
 * Checks plan execution requests and region registrations, each function working from its
 * arguments alone. A check returns at its first failure, so the order of the tests decides which
 * message a caller sees when several fields are wrong. validate_region_ref relies on is_region_id
 * for the form of the id.
 */
#include "marrowgate/daemon/v2/rules/server_rules.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

constexpr absl::string_view kRegionIdPrefix = "region:";

}  // namespace

absl::Status check_execute_plan_admission(const v2::ExecutePlanRequest& request,
                                          bool gateway_ingress_enabled) {
  if (!gateway_ingress_enabled) {
    return absl::FailedPreconditionError("gateway ingress is not enabled on this daemon");
  }
  if (request.execution_class() != v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY) {
    return absl::FailedPreconditionError(
        "daemon ingress currently supports terminal_only execution only");
  }
  return absl::OkStatus();
}

std::string execute_plan_request_id(absl::string_view context_request_id, absl::Time received) {
  // Ids made here differ only by receipt time, so equal times give equal ids. A plan received one
  // second after the epoch gets req-1000000000.
  if (!context_request_id.empty()) return std::string(context_request_id);
  return absl::StrCat("req-", absl::ToUnixNanos(received));
}

bool is_region_id(absl::string_view region_id) {
  if (!absl::StartsWith(region_id, kRegionIdPrefix)) return false;
  const absl::string_view hex = region_id.substr(kRegionIdPrefix.size());
  // With the seven-character prefix a valid id has 39 characters. The loop then refuses upper-case
  // A to F.
  if (hex.size() != 32) return false;
  for (char c : hex) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

absl::Status validate_region_ref(const v2::RegionRef& ref) {
  if (!is_region_id(ref.region_id())) {
    return invalid("region_ref.region_id must be \"region:\" followed by 32 lower-case hex digits");
  }
  switch (ref.memory_kind()) {
    case v2::REGION_MEMORY_KIND_VRAM:
      if (ref.device_id() < 0) return invalid("region_ref.device_id must be >= 0 for VRAM");
      break;
    case v2::REGION_MEMORY_KIND_HOST_SHARED:
      if (ref.device_id() != -1) return invalid("region_ref.device_id must be -1 for HOST_SHARED");
      break;
    // An unset or unlisted kind ends here, so no ref is accepted without a device_id rule having
    // been applied.
    default:
      return invalid("region_ref.memory_kind must be VRAM or HOST_SHARED");
  }
  if (ref.size_bytes() == 0) return invalid("region_ref.size_bytes must be > 0");
  return absl::OkStatus();
}

absl::Status validate_host_shared_region_spec(const v2::HostSharedRegionSpec& spec) {
  // Together the two tests accept just two forms: daemon-managed with an empty token, or not
  // daemon-managed with a token.
  if (spec.daemon_managed() && !spec.attach_token().empty()) {
    return invalid("daemon-managed HOST_SHARED regions must not provide attachment metadata");
  }
  if (!spec.daemon_managed() && spec.attach_token().empty()) {
    return invalid("HOST_SHARED regions require attachment metadata unless daemon_managed=true");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::wire
